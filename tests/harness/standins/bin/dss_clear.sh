#!/bin/bash
# dss_clear.sh stand-in: a resource script of the cluster manager; reports success.
exit 0
