#!/usr/bin/env bash
echo "not built yet"
