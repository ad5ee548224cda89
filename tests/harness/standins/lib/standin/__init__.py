"""Support code of the database-tool stand-ins."""
