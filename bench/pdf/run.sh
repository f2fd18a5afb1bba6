#!/usr/bin/env bash
# PDF page rendering benchmark: our sandboxed PDFium (through PDFService) against
# `pdftoppm -r 144 -jpeg -jpegopt quality=85`, page by page, in one run.
#
# usage: bench/pdf/run.sh [BUILD_DIR]
# Needs: groff and ghostscript (text input), ImageMagick (photos), qpdf (the long file),
# poppler-utils (pdftoppm).
set -euo pipefail

BUILD=${1:-build}
cmake --build "$BUILD" --target pdf_bench
BUILD=$(cd "$BUILD" && pwd)
BENCH="$BUILD/bench/pdf/pdf_bench"
DATA="$BUILD/bench/pdf/inputs"
mkdir -p "$DATA"

# Text: some 100 pages typeset by groff and converted by Ghostscript, with embedded font subsets as
# real documents have them.
if [ ! -s "$DATA/text.pdf" ]; then
  awk 'BEGIN {
    srand(20240601);
    n = split("the of and to in a is that for it as was with be by on not he this are or his from at which but have an they you were her she there one all we their can has more also will would about other its into only some time these two may then do first any my now such like our over man me even most made after well life where what how world under again never each many through long still just well down should because being those people how too state use", w, " ");
    printf ".TH SAMPLE 1\n";
    for (s = 1; s <= 100; s++) {
      printf ".SH SECTION %d OF THE SAMPLE DOCUMENT\n", s;
      for (p = 0; p < 9; p++) {
        printf ".PP\n";
        words = 90 + int(rand() * 60);
        for (i = 0; i < words; i++) {
          word = w[1 + int(rand() * n)];
          if (i == 0) word = toupper(substr(word, 1, 1)) substr(word, 2);
          printf "%s%s", word, (rand() < 0.08 ? ".\n" : " ");
        }
        printf "end.\n";
      }
    }
  }' > "$DATA/text.man"
  groff -man -Tps "$DATA/text.man" | ps2pdf - "$DATA/text.pdf"
fi

# Scanned photographs: six A4 pages, each a 300 dpi JPEG of a fractal landscape (2480 x 3508,
# about 2.5 MB at quality 90, much like a colour scan).
if [ ! -s "$DATA/photo.pdf" ]; then
  photos=()
  for seed in 1 2 3 4 5 6; do
    convert -size 2480x3508 -seed "$seed" plasma:fractal -quality 90 "$DATA/photo-$seed.jpg"
    photos+=("$DATA/photo-$seed.jpg")
  done
  "$BENCH" --make-photo "$DATA/photo.pdf" "${photos[@]}"
fi
[ -s "$DATA/vector.pdf" ] || "$BENCH" --make-vector "$DATA/vector.pdf" 6

# A file of over a thousand pages for the memory check.
if [ ! -s "$DATA/long.pdf" ]; then
  qpdf --empty --pages $(for i in $(seq 10); do echo "$DATA/text.pdf"; done) -- "$DATA/long.pdf"
fi

echo "pages: text $(pdfinfo "$DATA/text.pdf" | awk '/^Pages/ {print $2}')," \
  "photo $(pdfinfo "$DATA/photo.pdf" | awk '/^Pages/ {print $2}')," \
  "vector $(pdfinfo "$DATA/vector.pdf" | awk '/^Pages/ {print $2}')," \
  "long $(pdfinfo "$DATA/long.pdf" | awk '/^Pages/ {print $2}')"
echo "targets: text <= 0.75x pdftoppm, photo <= 1.2x, memory flat in the page count"
echo

"$BENCH" --rounds 2 --memory "$DATA/long.pdf" --beside "$DATA/text.pdf" \
  text="$DATA/text.pdf" photo="$DATA/photo.pdf" vector="$DATA/vector.pdf"
