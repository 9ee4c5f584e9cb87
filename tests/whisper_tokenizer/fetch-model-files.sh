#!/usr/bin/env bash
# Puts files of a hub model at a pinned commit into the user's hub cache, in
# the layout the hub's Python client uses, unless they are there already:
#   <cache>/models--<org>--<name>/blobs/<etag>
#   <cache>/models--<org>--<name>/snapshots/<commit>/<file> -> ../../blobs/<etag>
# Usage: fetch-model-files.sh <org/name> <commit> <file>...
# Honours HF_HUB_CACHE, HF_HOME, XDG_CACHE_HOME, HF_ENDPOINT, HF_TOKEN and
# HF_HUB_OFFLINE; the other HF_HUB_* variables are passed on untouched.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 <org/name> <commit> <file>..." >&2; exit 2; }
repo="$1" commit="$2"
shift 2
[[ "$commit" =~ ^[0-9a-f]{40}$ ]] || { echo "$0: $commit is not a commit" >&2; exit 2; }

home="${HF_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/huggingface}"
cache="${HF_HUB_CACHE:-$home/hub}"
endpoint="${HF_ENDPOINT:-https://huggingface.co}"
dir="$cache/models--${repo//\//--}"
snapshot="$dir/snapshots/$commit"
token="${HF_TOKEN:-}"
if [ -z "$token" ] && [ -r "$home/token" ]; then token="$(cat "$home/token")"; fi
auth=()
[ -n "$token" ] && auth=(-H "Authorization: Bearer $token")

# The blob's name is its ETag: a git sha1 for small files, a sha256 for
# large ones; the content is checked against it either way.
matches() {  # file, etag
    local file="$1" etag="$2" got
    if [ ${#etag} -eq 64 ]; then
        got="$(sha256sum "$file" | cut -d' ' -f1)"
    else
        got="$( (printf 'blob %d\0' "$(stat -c %s "$file")"; cat "$file") | sha1sum | cut -d' ' -f1)"
    fi
    [ "$got" = "$etag" ]
}

header() {  # name, headers
    printf '%s\n' "$2" | tr -d '\r' | awk -v IGNORECASE=1 -v n="$1:" 'tolower($1) == tolower(n) { v = $2 } END { print v }'
}

for file in "$@"; do
    [ -e "$snapshot/$file" ] && continue  # -e follows the link: a dangling one is fetched again
    case "${HF_HUB_OFFLINE:-}" in
        1 | [Oo][Nn] | [Yy][Ee][Ss] | [Tt][Rr][Uu][Ee])
            echo "$0: $repo@$commit/$file is not in $cache and HF_HUB_OFFLINE is set" >&2
            exit 1 ;;
    esac
    url="$endpoint/$repo/resolve/$commit/$file"
    # Redirects are not followed here: a large file's checksum is in the
    # first answer's X-Linked-Etag.
    headers="$(curl -sS --fail --retry 3 --max-time 60 -I -H 'Accept-Encoding: identity' "${auth[@]}" "$url")" ||
        { echo "$0: no answer for $url" >&2; exit 1; }
    etag="$(header x-linked-etag "$headers")"
    [ -n "$etag" ] || etag="$(header etag "$headers")"
    etag="${etag#W/}"
    etag="${etag//\"/}"
    got_commit="$(header x-repo-commit "$headers")"
    [ -n "$etag" ] && [ "$got_commit" = "$commit" ] ||
        { echo "$0: $url: the hub gave no ETag or another commit ($got_commit)" >&2; exit 1; }
    mkdir -p "$dir/blobs" "$snapshot/$(dirname "$file")"
    blob="$dir/blobs/$etag"
    if [ ! -f "$blob" ] || ! matches "$blob" "$etag"; then
        part="$(mktemp "$blob.XXXXXX.incomplete")"
        if ! curl -sS --fail --retry 3 --max-time 600 -L "${auth[@]}" -o "$part" "$url" || ! matches "$part" "$etag"; then
            rm -f "$part"
            echo "$0: $url: download failed or does not match $etag" >&2
            exit 1
        fi
        chmod "$(printf '%o' $((0666 & ~0$(umask))))" "$part"  # mktemp made it private
        mv -f "$part" "$blob"
    fi
    # A relative link, as the hub's client makes it, so the cache can move.
    up="../.."
    d="$(dirname "$file")"
    while [ "$d" != "." ]; do up="$up/.."; d="$(dirname "$d")"; done
    ln -sfn "$up/blobs/$etag" "$snapshot/$file"
done
