#!/bin/sh
# Copies the library's sources into the R package (r/tarvik/src/lib, or
# PACKAGE/src/lib), so that `R CMD build` gives a self-contained tarball:
#   scripts/r_copy_sources.sh [PACKAGE]
# What is copied comes from the tree itself: the .cpp files named in
# src/CMakeLists.txt (and in the CMakeLists.txt of any directory it adds), the
# kernel file of every row of cmake/instruction_sets.cmake, every header and
# .inc under src/, and include/. Beside them goes lib/manifest.txt, which the
# package's configure script turns into src/Makevars:
#   fp FLAGS...             cmake/floating_point.cmake's flags for every file
#   fp_if MACRO FLAGS...    more of them where the compiler defines MACRO
#   define -DNAME[=VALUE]   a definition from target_compile_definitions
#   source FILE             a file compiled with those flags only
#   isa NAME MACRO FILE FLAGS...   a kernel file built where the compiler
#                           defines MACRO; a flag gnu:F or clang:F is given to
#                           that compiler only
# POSIX sh and awk only: the package's configure runs this on a checkout with
# nothing but R's build tools installed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
package=${1:-$root/r/tarvik}
[ -f "$package/DESCRIPTION" ] || { echo "r_copy_sources.sh: no R package at $package" >&2; exit 1; }
package=$(cd "$package" && pwd)
lib=$package/src/lib
staging=$package/src/lib.new

fail() {
  echo "r_copy_sources.sh: $*" >&2
  rm -rf "$staging"
  exit 1
}

# The package's version is the header's.
header_version=$(sed -n 's/^#define TARVIK_VERSION_STRING "\([^"]*\)".*/\1/p' "$root/include/tarvik.h")
package_version=$(sed -n 's/^Version: *//p' "$package/DESCRIPTION")
[ "$header_version" = "$package_version" ] ||
  fail "DESCRIPTION has Version $package_version, include/tarvik.h $header_version"

# CMake text without comments, one line per command: `name(args...)`.
commands() {
  sed -e 's/#.*//' "$1" | awk '
    { text = text " " $0 }
    END {
      while (match(text, /[A-Za-z_][A-Za-z0-9_]*[ \t]*\(/)) {
        name = substr(text, RSTART, RLENGTH - 1); sub(/[ \t]+$/, "", name)
        text = substr(text, RSTART + RLENGTH)
        close_at = index(text, ")")
        args = substr(text, 1, close_at - 1); text = substr(text, close_at + 1)
        gsub(/[ \t]+/, " ", args); sub(/^ /, "", args); sub(/ $/, "", args)
        print name " " args
      }
    }'
}

# The .cpp files of a CMakeLists.txt (relative to src/) and of the
# directories it adds.
sources_of() {
  dir=$1 prefix=$2
  [ -f "$dir/CMakeLists.txt" ] || { echo "!missing:$dir/CMakeLists.txt"; return; }
  commands "$dir/CMakeLists.txt" | while read -r name args; do
    case $name in
      add_library | target_sources)
        for word in $args; do
          case $word in
            *'$'* | *'<'*) ;;
            *.cpp) echo "$prefix$word" ;;
          esac
        done
        ;;
      target_compile_definitions)
        for word in ${args#* }; do
          case $word in
            PUBLIC | PRIVATE | INTERFACE) ;;
            *'$'* | *'<'*) echo "!unreadable:$word" ;;
            *) echo "define -D$word" ;;
          esac
        done
        ;;
      add_subdirectory)
        set -- $args
        (sources_of "$dir/$1" "$prefix$1/")
        ;;
    esac
  done
}

rm -rf "$staging"
mkdir -p "$staging"
manifest=$staging/manifest.txt
: >"$manifest"

# The floating-point flags, and those set only where a macro is defined
# (check_cxx_symbol_exists(MACRO "" VAR) ... if(VAR) list(APPEND ...)).
commands "$root/cmake/floating_point.cmake" | awk -v out="$manifest" '
  $1 == "check_cxx_symbol_exists" { macro_of[$4] = $2 }
  $1 == "if" { condition = $2 }
  $1 == "endif" { condition = "" }
  $1 == "set" && $2 == "tarvik_fp_options" {
    $1 = ""; $2 = ""; sub(/^ +/, ""); print "fp " $0 >> out
  }
  $1 == "list" && $2 == "APPEND" && $3 == "tarvik_fp_options" {
    if (!(condition in macro_of)) { print "unknown condition " condition > "/dev/stderr"; exit 1 }
    $1 = ""; $2 = ""; $3 = ""; sub(/^ +/, ""); print "fp_if " macro_of[condition] " " $0 >> out
  }' || fail "cannot read cmake/floating_point.cmake"
fp=$(sed -n 's/^fp //p' "$manifest")
case " $fp " in *" -ffp-contract=off "*) ;; *) fail "-ffp-contract=off missing from the floating-point flags" ;; esac
case " $fp " in *" -frounding-math "*) ;; *) fail "-frounding-math missing from the floating-point flags" ;; esac
case " $fp " in *" -ffast-math "* | *" -Ofast "*) fail "fast maths among the floating-point flags" ;; esac

sources=$(sources_of "$root/src" "")
[ -n "$sources" ] || fail "no sources found in src/CMakeLists.txt"
case $sources in *'!missing:'*) fail "$(echo "$sources" | sed -n 's/^!missing://p') is missing" ;; esac
case $sources in *'!unreadable:'*) fail "cannot read the definition $(echo "$sources" | sed -n 's/^!unreadable://p')" ;; esac
echo "$sources" | while read -r word rest; do
  case $word in
    define) echo "define $rest" ;;
    *) echo "source src/$word" ;;
  esac
done >>"$manifest"

# The instruction-set rows: NAME SOURCE file TARGET macro FLAGS flags...
commands "$root/cmake/instruction_sets.cmake" | awk -v out="$manifest" '
  $1 != "tarvik_instruction_set" { next }
  {
    name = $2; source = ""; macro = ""; flags = ""; key = ""
    for (i = 3; i <= NF; i++) {
      if ($i == "SOURCE" || $i == "TARGET" || $i == "FLAGS") { key = $i; continue }
      if (key == "SOURCE") source = $i
      else if (key == "TARGET") macro = $i
      else if (key == "FLAGS") {
        flag = $i
        if (flag ~ /^\$<\$<CXX_COMPILER_ID:GNU>:[^$<>]*>$/) { sub(/^\$<\$<CXX_COMPILER_ID:GNU>:/, "gnu:", flag); sub(/>$/, "", flag) }
        else if (flag ~ /^\$<\$<CXX_COMPILER_ID:Clang>:[^$<>]*>$/) { sub(/^\$<\$<CXX_COMPILER_ID:Clang>:/, "clang:", flag); sub(/>$/, "", flag) }
        else if (flag ~ /[$<>]/) { print "cannot read the flag " flag " of " name > "/dev/stderr"; exit 1 }
        flags = flags " " flag
      }
    }
    if (source == "" || macro == "") { print "incomplete row " name > "/dev/stderr"; exit 1 }
    print "isa " name " " macro " src/" source flags >> out
  }' || fail "cannot read cmake/instruction_sets.cmake"
grep -q '^isa ' "$manifest" || fail "no instruction-set rows found in cmake/instruction_sets.cmake"

# The files: listed sources, kernel files, every header and .inc, include/.
for file in $(awk '$1 == "source" { print $2 } $1 == "isa" { print $4 }' "$manifest"); do
  [ -f "$root/$file" ] || fail "$file is listed but missing"
  mkdir -p "$staging/$(dirname "$file")"
  cp "$root/$file" "$staging/$file"
done
(cd "$root" && find src include -type f \( -name '*.h' -o -name '*.inc' \)) | while read -r file; do
  mkdir -p "$staging/$(dirname "$file")"
  cp "$root/$file" "$staging/$file"
done

rm -rf "$lib"
mv "$staging" "$lib"
echo "r_copy_sources.sh: $(find "$lib" -type f | wc -l | tr -d ' ') files into $lib"
