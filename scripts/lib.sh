# Shared helpers of scripts/run and scripts/test.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs every package of the given lists that is not installed yet.
install_packages() {
  local wanted=() p
  for list in "$@"; do
    while read -r p; do
      p=${p%%#*}; p=${p//[[:space:]]/}
      [ -n "$p" ] && wanted+=("$p")
    done < "$list"
  done
  install_list "${wanted[@]}"
}

# Installs the named packages that are not installed yet.
install_list() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "These Debian packages are missing and cannot be installed: you are not root and sudo is not available." >&2
      echo "Ask an administrator to run: apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds into build/.
build() {
  cmake -S "$top" -B "$top/build" -G Ninja "$@"
  cmake --build "$top/build" -j "$(nproc)"
}
