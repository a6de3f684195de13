#!/usr/bin/env bash
# What an operator installs: the systemd units verify, the man page renders
# without warnings and documents every option the help listing has, the bash
# completion offers them all, and the Debian package holds the right files, has
# computed dependencies, and installs and removes cleanly with dpkg.
# Usage: packaging_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/quorl-packaging-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

agent="$build/quorl_agent"
man_page="$src/packaging/man/quorl_agent.8"

# The man page renders without warnings.
warnings=$(man --warnings -l "$man_page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"

# Help listing, man page and completion agree on every option.
help_opts=$("$agent" -h | grep -oE -- '^  -[A-Za-z], --[a-z-]+' | sed 's/^  //' | sort)
man_opts=$(sed -n 's/^\.BR \\-\([A-Za-z]\) ", " \\-\\-\([a-z\\-]*\).*/-\1, --\2/p' "$man_page" | sed 's/\\-/-/g' | sort)
[ -n "$help_opts" ] || fail "no options found in the help listing"
[ "$help_opts" = "$man_opts" ] || fail "help and man page differ:"$'\n'"help: $help_opts"$'\n'"man:  $man_opts"
completion="$src/packaging/completion/quorl_agent.bash"
while read -r short long; do
  short=${short%,}
  grep -qE -- "(^|[ \"])${short}( |\")" "$completion" || fail "completion lacks $short"
  grep -qE -- "(^|[ \"])${long}( |\")" "$completion" || fail "completion lacks $long"
done <<<"$help_opts"
# The completion offers the options for a lone dash.
completions=$(bash -c "source '$completion'; COMP_WORDS=(quorl_agent --); COMP_CWORD=1; _quorl_agent; printf '%s\n' \"\${COMPREPLY[@]}\"")
for long in $(awk '{print $2}' <<<"$help_opts"); do
  grep -qx -- "$long" <<<"$completions" || fail "completion does not offer $long"
done

# The environment variables of the help listing are documented too.
for var in $("$agent" -h | grep -oE '\$QUORL_[A-Z]+' | tr -d '$' | sort -u); do
  grep -q "^\.B $var" "$man_page" || fail "man page lacks $var"
done

# Both units verify, with the man page they point at on MANPATH.
mkdir -p "$work/units" "$work/man/man8"
cp "$man_page" "$work/man/man8/"
sed "s|@QUORL_AGENT_PATH@|$agent|" "$src/packaging/systemd/quorl-agent.service" >"$work/units/quorl-agent.service"
cp "$src/packaging/systemd/quorl-agent.timer" "$work/units/"
if ! out=$(cd "$work/units" && MANPATH="$work/man" systemd-analyze verify ./quorl-agent.service ./quorl-agent.timer 2>&1); then
  fail "systemd-analyze verify: $out"
elif [ -n "$out" ]; then
  fail "systemd-analyze verify warned: $out"
fi

# The Debian package.
if ! (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  fail "cpack -G DEB failed"
  exit 1
fi
deb=$(ls "$work"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quorl_agent ./usr/bin/quorl_collector ./usr/share/man/man8/quorl_agent.8 \
         ./usr/share/bash-completion/completions/quorl_agent ./usr/lib/systemd/system/quorl-agent.service \
         ./usr/lib/systemd/system/quorl-agent.timer ./usr/share/doc/quorl-agent/examples/client.json \
         ./usr/share/doc/quorl-agent/examples/client.yaml ./usr/share/doc/quorl-agent/examples/client.toml \
         ./usr/share/doc/quorl-agent/examples/client.xml ./usr/share/doc/quorl-agent/examples/quorl-agent.default; do
  grep -qx -- "$f" <<<"$contents" || fail "package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libvirt0 libssl3 libc6 libstdc++6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/quorl-agent.service | grep -qx 'ExecStart=/usr/bin/quorl_agent' ||
  fail "packaged service does not run /usr/bin/quorl_agent"

# Install and remove with dpkg into a root of its own whose package database is
# a copy of this machine's, so the dependencies are checked for real and the host
# is left alone.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
if ! dpkg --root="$root" -i "$deb" >"$work/install.log" 2>&1; then
  grep -v 'files list file' "$work/install.log"
  fail "dpkg -i failed"
fi
dpkg --root="$root" -s quorl-agent 2>/dev/null | grep -qx 'Status: install ok installed' || fail "not installed"
[ -x "$root/usr/bin/quorl_agent" ] || fail "installed binary missing"
"$root/usr/bin/quorl_agent" -v >/dev/null || fail "installed binary does not run"
if ! dpkg --root="$root" --purge quorl-agent >"$work/remove.log" 2>&1; then
  grep -v 'files list file' "$work/remove.log"
  fail "dpkg --purge failed"
fi
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o -type f -print)
[ -z "$left" ] || fail "files left after purge: $left"
dpkg --root="$root" -s quorl-agent >/dev/null 2>&1 && fail "still known to dpkg after purge"

if [ "$failed" -eq 0 ]; then echo "packaging: all checks passed"; fi
exit "$failed"
