#!/bin/bash
# dss_contrl.sh stand-in: a resource script of the cluster manager; reports success.
exit 0
