# What each command needs from Debian, and one function that makes sure it is
# there. Sourced by scripts/example.sh and scripts/test.sh:
#   source scripts/require.sh
#   require "${example_packages[@]}"
# A missing package is installed with apt-get when running as root (after one
# apt-get update), apt's output going to build/apt.log and one line saying
# what was installed; otherwise the command to run as root is printed (with
# su, which every Debian has, or sudo where it is set up) and the calling
# script stops. On a system without dpkg nothing is checked.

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
  python3-scipy python3-dask python3-distributed  # its sparse and Dask functions
  python3-zarr                  # the Dask examples' Zarr output
  python3-venv python3-setuptools python3-wheel  # pip install into a fresh venv
  r-base-dev r-cran-matrix r-cran-testthat  # the R package's check
  "${cross_packages[@]}"
)

# The benchmarks (scripts/bench.sh): Google Benchmark. igraph's similarity
# joins them when libigraph-dev is installed; it is not required.
bench_packages=("${example_packages[@]}" libbenchmark-dev)

tarvik_apt_updated=${tarvik_apt_updated:-no}
tarvik_apt_log=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/apt.log

require() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local command="apt-get update && apt-get install -y ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Installing them needs root. As root run:" >&2
    echo "  $command" >&2
    echo "for example with  su -c '$command'  (or with sudo where it is set up)." >&2
    exit 1
  fi
  mkdir -p "$(dirname "$tarvik_apt_log")"
  export DEBIAN_FRONTEND=noninteractive
  if { [ "$tarvik_apt_updated" = yes ] || apt-get update; } >>"$tarvik_apt_log" 2>&1 \
    && apt-get install -y -o DPkg::Lock::Timeout=600 "${missing[@]}" >>"$tarvik_apt_log" 2>&1; then
    tarvik_apt_updated=yes
    echo "Installed with apt-get: ${missing[*]} (apt's output: $tarvik_apt_log)" >&2
    return 0
  fi
  echo "apt-get could not install ${missing[*]}; the end of its output ($tarvik_apt_log):" >&2
  tail -n 20 "$tarvik_apt_log" >&2
  exit 1
}
