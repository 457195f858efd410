#!/usr/bin/env bash
# Fails when a product source includes a folder its layer must not reach, and names the line.
# The rules are the README's ("Source map"); a new arrow between folders is a design change, made
# there first.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder: the folders it never includes
rules=(
    "resources: server cache proxy pages lean mail robot tls app"
    "server: cache proxy pages mail robot tls app"
    "cache: server proxy pages mail robot tls app"
    "tls: cache proxy pages mail robot app"
    "pages: proxy mail robot tls app"
    "mail: server proxy pages robot tls app"
    "proxy: mail robot app"
    "robot: server cache proxy pages tls app"
    "lean: server cache proxy pages mail robot tls app"
    "shrink: server cache proxy pages mail robot tls app lean"
)

broken=0
for rule in "${rules[@]}"; do
    folder=${rule%%:*}
    for forbidden in ${rule#*:}; do
        while IFS= read -r hit; do
            echo "layering: $hit (${folder}/ never includes ${forbidden}/)"
            broken=1
        done < <(git grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"${forbidden}/" -- "${folder}/*.cpp" "${folder}/*.h" || true)
    done
done
if [[ $broken -ne 0 ]]; then
    exit 1
fi
echo "layering: ${#rules[@]} folders keep their rules"
