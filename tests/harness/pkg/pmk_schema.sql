-- Performance monitoring schema of the test installation packages (empty).
SELECT 1;
