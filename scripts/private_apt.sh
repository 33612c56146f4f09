# Sourced by the scripts that fetch Debian source packages: a private apt with its own lists, cache and
# status, whose source entries are the deb-src forms of the system's entries for the suites matching a
# pattern, so that the system's own apt lists stay untouched.
# private_apt_setup STATE SUITE_REGEX: prepares STATE, fills the array apt_opts and runs "update".
private_apt_setup() {
  local state=$1 suites=$2 line src
  mkdir -p "$state"/{lists/partial,cache/archives/partial,etc/sources.list.d,etc/preferences.d,src}
  : > "$state/status"
  : > "$state/etc/sources.list"
  rm -f "$state"/etc/sources.list.d/*
  # one-line entries
  (cat /etc/apt/sources.list 2>/dev/null; cat /etc/apt/sources.list.d/*.list 2>/dev/null) \
    | grep -E '^deb[[:space:]]' | while read -r line; do
      [[ "$line" =~ $suites ]] && echo "deb-src ${line#deb }"
    done > "$state/etc/sources.list" || true
  # deb822 stanzas naming a matching suite, with their type turned into deb-src
  for src in /etc/apt/sources.list.d/*.sources; do
    [ -f "$src" ] || continue
    awk -v RS= -v ORS='\n\n' -v re="Suites:[^\n]*($suites)" '$0 ~ re' "$src" \
      | sed -e 's/^Types:.*/Types: deb-src/' -e '/^#/d' > "$state/etc/sources.list.d/$(basename "$src")"
  done
  apt_opts=(
    -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
    -o Dir::Cache="$state/cache" -o Dir::Etc::SourceList="$state/etc/sources.list"
    -o Dir::Etc::SourceParts="$state/etc/sources.list.d" -o Dir::Etc::Preferences="$state/etc/preferences"
    -o Dir::Etc::PreferencesParts="$state/etc/preferences.d" -o Debug::NoLocking=1
    -o APT::Sandbox::User=root -o Acquire::Languages=none
  )
  apt-get -q "${apt_opts[@]}" update >/dev/null
}
