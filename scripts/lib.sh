# Shared by the scripts: install what is missing, configure and build.
set -euo pipefail

ZEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZEL_JOBS=${ZEL_JOBS:-$(nproc)}

zel_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet.
zel_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  zel_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  zel_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

ZEL_BUILD_PACKAGES=(cmake make g++ ccache libboost-dev libboost-thread-dev libboost-system-dev
  libboost-date-time-dev libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev libkrb5-dev help2man)
# scripts/package-check: the API reference, the consumer builds, the Debian
# package and its checks.
# systemd: systemd-analyze, which verifies zel-server's unit.
ZEL_PACKAGE_PACKAGES=(doxygen pkgconf dpkg-dev binutils lintian systemd)
# The demo's peers: curl, and Debian's python3 for its http.server.
ZEL_DEMO_PACKAGES=(curl python3)
# The real-peer tests' peers on top of those.
# iproute2: the silent-drop suite's namespaces and veth link; openssh: the
# ssh test's client and the sshd it starts.
ZEL_E2E_PACKAGES=("${ZEL_DEMO_PACKAGES[@]}" tinyproxy python3-zeroc-ice iproute2 openssh-server openssh-client)
# The authenticating and SOCKS proxies and what they authenticate against:
# squid with its auth helpers, a local MIT Kerberos realm (KDC, kadmin,
# kinit), NTLM over GSSAPI, microsocks and dante; haproxy in front of two
# zel-server instances; the Prometheus text parser that checks /metrics.
ZEL_PROXY_PACKAGES=(squid krb5-kdc krb5-admin-server krb5-user gss-ntlmssp microsocks dante-server haproxy
  python3-prometheus-client)

# The fuzz stage: clang with its libFuzzer and sanitizer runtimes.
ZEL_FUZZ_PACKAGES=(clang libclang-rt-dev)

# zel_build DIR [cmake options...]
zel_build() {
  local dir=$1; shift
  cmake -S "$ZEL_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$ZEL_JOBS"
}
