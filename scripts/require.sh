# What each command needs from Debian, and one function that makes sure it is
# there. Sourced by scripts/example.sh and scripts/test.sh:
#   source scripts/require.sh
#   require "${example_packages[@]}"
# Missing packages are installed with apt-get when running as root (after one
# apt-get update): first one line says how many packages that brings in
# (those named and what they need) and how many megabytes, then a line every
# 20 s shows apt-get at work; its output goes to build/apt.log. Otherwise the
# command to run as root is printed, with every missing package in one list
# (with su, which every Debian has, or sudo where it is set up), and the
# calling script stops. On a system without dpkg nothing is checked.

# The example host: CMake, a build tool and the C++ compiler that CXX names
# (clang for clang++, g++ otherwise; another compiler is left to CMake).
case "$(basename "${CXX:-c++}")" in
  clang*) example_packages=(cmake make clang) ;;
  g++* | c++) example_packages=(cmake make g++) ;;
  *) example_packages=(cmake make) ;;
esac

# The cross steps (scripts/cross_test.sh): the compilers, qemu-user to run
# their programs, and GoogleTest's sources to build for each target.
cross_packages=(g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu qemu-user googletest)

# The whole test suite. Add a step's packages here beside the step.
test_packages=(
  "${example_packages[@]}"
  libgtest-dev                  # unit tests
  pkg-config                    # the installed-package test
  valgrind                      # memcheck
  clang libclang-rt-14-dev      # the libFuzzer target
  python3-numpy python3-pytest  # the Python module's tests
  python3-sklearn python3-networkx python3-matplotlib  # the digits example
  python3-scipy python3-dask python3-distributed  # its sparse and Dask functions
  python3-zarr                  # the Dask examples' Zarr output
  python3-venv python3-setuptools python3-wheel  # pip install into a fresh venv
  r-base-dev r-cran-matrix r-cran-testthat  # the R package's check
  r-cran-seuratobject r-cran-seurat  # its Seurat graphs and FindClusters on them
  "${cross_packages[@]}"
)

# The benchmarks (scripts/bench.sh): Google Benchmark. igraph's similarity
# joins them when libigraph-dev is installed; it is not required.
bench_packages=("${example_packages[@]}" libbenchmark-dev)

tarvik_apt_updated=${tarvik_apt_updated:-no}
tarvik_apt_log=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/apt.log

# What installing PACKAGES brings in, as "N packages, D MB to download,
# S MB on disk" (apt's own reckoning of the candidates), or nothing when
# apt cannot say (no package lists yet). Needs no root.
apt_install_size() {
  local inst
  inst=$(apt-get -s -qq install "$@" 2>/dev/null | awk '$1 == "Inst" { print $2 }') || return 0
  [ -n "$inst" ] || return 0
  # shellcheck disable=SC2086
  apt-cache show --no-all-versions $inst 2>/dev/null | awk -v count="$(wc -w <<<"$inst")" '
    /^Size:/ { fetch += $2 } /^Installed-Size:/ { disk += $2 }
    END { printf "%d package%s, %.0f MB to download, %.0f MB on disk\n", count, count == 1 ? "" : "s", fetch / 1e6, disk / 1024 }'
}

require() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  local missing=() package
  local -A seen=()
  for package in "$@"; do
    [ -z "${seen[$package]:-}" ] || continue
    seen[$package]=1
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local command="apt-get update && apt-get install -y ${missing[*]}" size
  if [ "$(id -u)" -ne 0 ]; then
    size=$(apt_install_size "${missing[@]}")
    echo "Missing Debian packages (${#missing[@]}): ${missing[*]}" >&2
    [ -z "$size" ] || echo "With what they need: $size." >&2
    echo "Installing them needs root. As root run:" >&2
    echo "  $command" >&2
    echo "for example with  su -c '$command'  (or with sudo where it is set up)." >&2
    exit 1
  fi
  mkdir -p "$(dirname "$tarvik_apt_log")"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$tarvik_apt_updated" != yes ]; then
    echo "apt-get update (for ${#missing[@]} missing packages; apt's output: $tarvik_apt_log)" >&2
    if ! apt-get update >>"$tarvik_apt_log" 2>&1; then
      echo "apt-get update failed; the end of its output ($tarvik_apt_log):" >&2
      tail -n 20 "$tarvik_apt_log" >&2
      exit 1
    fi
    tarvik_apt_updated=yes
  fi
  size=$(apt_install_size "${missing[@]}")
  echo "Installing ${#missing[@]} Debian packages with apt-get${size:+, with what they need $size}: ${missing[*]}" >&2
  # A line every 20 s while apt works (its counts read from its log); the
  # ticker ends with apt-get, or with this script if it is interrupted.
  local mark ticker status=0
  mark=$(wc -l <"$tarvik_apt_log")
  (
    started=$SECONDS ticks=0
    while sleep 5 && kill -0 $$ 2>/dev/null; do
      ((++ticks % 4 == 0)) || continue
      tail -n +"$((mark + 1))" "$tarvik_apt_log" | awk -v s=$((SECONDS - started)) '
        /^Get:/ { got++ } /^Unpacking / { unpacked++ } /^Setting up / { set++ }
        END { printf "  apt-get, %d s: %d fetched, %d unpacked, %d set up\n", s, got, unpacked, set }' >&2
    done
  ) &
  ticker=$!
  apt-get install -y -o DPkg::Lock::Timeout=600 "${missing[@]}" >>"$tarvik_apt_log" 2>&1 || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  if [ $status -eq 0 ]; then
    echo "Installed with apt-get: ${missing[*]} (apt's output: $tarvik_apt_log)" >&2
    return 0
  fi
  echo "apt-get could not install ${missing[*]}; the end of its output ($tarvik_apt_log):" >&2
  tail -n 20 "$tarvik_apt_log" >&2
  exit 1
}
