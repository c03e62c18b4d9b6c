#!/usr/bin/env bash
# Prints the EPUB and PDF books of the Debian book packages, one path a line, each file once;
# compressed PDFs are unpacked into the folder given as the first argument.
set -euo pipefail
out=$1
mkdir -p "$out"
{
  for pkg in live-manual-epub ubuntu-packaging-guide-epub ubuntu-packaging-guide-pdf \
             c++-annotations-pdf r-doc-pdf; do
    while IFS= read -r f; do
      case "$f" in
        *.epub|*.pdf) [ -f "$f" ] && readlink -f "$f" ;;
        *.pdf.gz) [ -f "$f" ] && { book="$out/$(basename "${f%.gz}")"; gzip -dc "$f" > "$book"; echo "$book"; } ;;
      esac
    done < <(dpkg -L "$pkg")
  done
} | awk '!seen[$0]++'  # the packages link some books twice
