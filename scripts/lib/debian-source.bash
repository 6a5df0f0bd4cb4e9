# Fetches Debian's source of a package from the machine's Debian archive, for the router builds
# that compile a library themselves. Sourced by scripts/router-openssl and scripts/router-libs.
#
#   debian_source_init WORK_DIR        a private apt state listing the archives' source indexes
#   debian_source_version PACKAGE      the newest version of PACKAGE's source in the archive
#   debian_source_fetch PACKAGE VERSION DEST [--patched]
#                                      unpacks the upstream tarball into DEST and prints the tree;
#                                      --patched also applies Debian's own patches (its security
#                                      fixes among them)
#
# Every file's address and SHA-256 come from the archive's signed index (apt checks that); each
# download is checked against that hash before it is unpacked.

debian_source_init() {
  _ds_apt=$1/apt
  mkdir -p "$_ds_apt/lists/partial" "$_ds_apt/cache/archives/partial" "$_ds_apt/sources.list.d"
  : >"$_ds_apt/status"
  local f
  # The machine's Debian archives (their addresses and keys), as source archives.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q 'debian-archive-keyring' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$_ds_apt/sources.list.d/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >"$_ds_apt/sources.list.d/debian.list"
  fi
  _ds_opts=(-o "Dir::State=$_ds_apt" -o "Dir::State::Lists=$_ds_apt/lists" -o "Dir::State::status=$_ds_apt/status"
    -o "Dir::Cache=$_ds_apt/cache" -o "Dir::Cache::archives=$_ds_apt/cache/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$_ds_apt/sources.list.d" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${_ds_opts[@]}" -qq update
}

debian_source_version() {
  apt-cache "${_ds_opts[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# The upstream part of a Debian version: no epoch, no Debian revision, no repack suffix.
debian_upstream_version() {
  local v=${1#*:}
  v=${v%-*}
  echo "${v%%+dfsg*}"
}

debian_source_fetch() {
  local pkg=$1 version=$2 dest=$3 patched=${4:-} uri name hash tree
  mkdir -p "$dest"
  local files
  files=$(apt-get "${_ds_opts[@]}" -qq source --print-uris "$pkg=$version")
  _ds_get() { # pattern -> path of the checked download
    read -r uri name _ hash < <(grep -E "$1" <<<"$files" | head -n 1)
    uri=${uri//\'/}
    hash=${hash#SHA256:}
    [ -n "$uri" ] && [ -n "$hash" ] || { echo "the source package $pkg $version lists no file like $1" >&2; return 1; }
    curl -fsSL --retry 3 -o "$dest/$name" "$uri"
    echo "$hash  $dest/$name" | sha256sum -c --quiet - >&2 || { echo "$name does not match the archive's hash" >&2; return 1; }
    echo "$dest/$name"
  }
  local orig
  orig=$(_ds_get "_[^ ]*\.orig\.tar\.[a-z0-9]+' ") || return 1
  tar -C "$dest" -xf "$orig"
  tree=$(find "$dest" -maxdepth 1 -mindepth 1 -type d | head -n 1)
  if [ "$patched" = --patched ]; then
    local deb p
    deb=$(_ds_get "\.debian\.tar\.[a-z0-9]+' ") || return 1
    tar -C "$tree" -xf "$deb"
    if [ -f "$tree/debian/patches/series" ]; then
      while read -r p _; do
        case "$p" in '' | '#'*) continue ;; esac
        patch -s -p1 -d "$tree" <"$tree/debian/patches/$p" >&2 || { echo "patch $p of $pkg does not apply" >&2; return 1; }
      done <"$tree/debian/patches/series"
    fi
  fi
  echo "$tree"
}
