#!/usr/bin/env bash
# The main job. Until the server upgrade lands this builds the tool and shows its help.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
build/bin/kt-upgrade --help
