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
  grep -qE -- "(^|[ \"])${long}=?( |\")" "$completion" || fail "completion lacks $long"
done <<<"$help_opts"
# The completion offers the options for a lone dash, those taking a value with
# their "=".
completions=$(bash -c "source /usr/share/bash-completion/bash_completion; source '$completion'
  COMP_LINE='quorl_agent --'; COMP_POINT=\${#COMP_LINE}; COMP_WORDS=(quorl_agent --); COMP_CWORD=1
  _quorl_agent; printf '%s\n' \"\${COMPREPLY[@]}\"")
while read -r _ long; do
  grep -qxE -- "$long=?" <<<"$completions" || fail "completion does not offer $long"
done <<<"$help_opts"
# What completing a value does, in an interactive bash.
python3 "$src/tests/packaging/completion_test.py" "$completion" || fail "completion in bash"

# One configuration directory in every text an operator reads.
if grep -nE '/etc/quorl(/|$|[^-\\])' "$man_page" "$src/README.md" "$src/packaging/systemd/quorl-agent.default" "$src"/_ref/*; then
  fail "a text names another configuration directory than /etc/quorl-agent"
fi
# Every log message that DIAGNOSTICS quotes is one the agent writes: the text up
# to the error's own part is a format of the source.
# A value the message quotes ('%v' in the format) is shown in the heading as
# an example between \(aq and \(aq.
diagnostics=$(sed -n '/^\.SH DIAGNOSTICS$/,/^\.SH /p' "$man_page" | sed "s/\\\\(aq[^\\\\]*\\\\(aq/'%v'/g" |
  sed -n 's/^\.BI\{0,1\} "\{0,1\}\(\(main\|getVMs\): Received error [^:]*: \).*/\1/p' |
  sed 's/\\-/-/g')
[ "$(wc -l <<<"$diagnostics")" -ge 10 ] || fail "DIAGNOSTICS quotes too few log messages: $diagnostics"
while IFS= read -r prefix; do
  grep -rqF -- "\"$prefix%v\"" "$src/src" || fail "DIAGNOSTICS quotes a message the agent does not write: $prefix"
done <<<"$diagnostics"
# Every QUORL_DEBUG word that the man page lists is accepted; another is refused.
words=$(sed -n '/^\.B QUORL_DEBUG$/,/^\.TP$/p' "$man_page" | grep -oE '\\fB[^\\]+\\fR' | sed 's/\\f[BR]//g')
[ "$(wc -w <<<"$words")" -ge 12 ] || fail "man page lists too few QUORL_DEBUG words: $words"
for w in $words; do
  QUORL_DEBUG=$w "$agent" -v >/dev/null 2>&1 || fail "QUORL_DEBUG=$w, listed in the man page, is refused"
done
QUORL_DEBUG=yes "$agent" -v >/dev/null 2>&1
[ $? -eq 2 ] || fail "QUORL_DEBUG=yes is not refused with status 2"

# The environment variables of the help listing are documented too.
# The pattern is grep's: a literal "$" before the name.
# shellcheck disable=SC2016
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

# The man page's drop-in that changes the schedule: the units still verify with
# it, it clears the shipped schedule before it sets its own, and systemd reads
# every calendar it gives.
dropin=$(sed -n '/^\.\\" quorl-test: timer drop-in$/,/^\.EE$/p' "$man_page" | sed '1,2d; $d; s/\\-/-/g')
grep -qx '\[Timer\]' <<<"$dropin" || fail "the man page shows no timer drop-in: $dropin"
[ "$(grep -m1 '^OnCalendar=' <<<"$dropin")" = "OnCalendar=" ] || fail "the drop-in does not clear OnCalendar first: $dropin"
mkdir -p "$work/units/quorl-agent.timer.d"
printf '%s\n' "$dropin" >"$work/units/quorl-agent.timer.d/override.conf"
if ! out=$(cd "$work/units" && MANPATH="$work/man" systemd-analyze verify ./quorl-agent.service ./quorl-agent.timer 2>&1) ||
  [ -n "$out" ]; then
  fail "systemd-analyze verify with the man page's drop-in: $out"
fi
# A calendar may hold spaces and "*", so each is read as a whole line.
while IFS= read -r cal; do
  systemd-analyze calendar "$cal" >/dev/null 2>&1 || fail "systemd cannot read the drop-in's OnCalendar=$cal"
done < <(sed -n 's/^OnCalendar=\(..*\)$/\1/p' <<<"$dropin")
rm -r "$work/units/quorl-agent.timer.d"

# The service's sandbox keeps its exposure score; a lower one is welcome, a
# higher one means a protection was lost.
exposure=$(cd "$work/units" && systemd-analyze security --offline=true --no-pager ./quorl-agent.service 2>&1 |
  sed -n 's/.*Overall exposure level for quorl-agent.service: \([0-9.]*\).*/\1/p')
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.8) }'; then
  fail "service exposure score is '$exposure', above 1.8"
fi
# Protections the score does not weigh: no core of the process holding the key,
# and no socket bound.
for setting in LimitCORE=0 SocketBindDeny=any; do
  grep -qx "$setting" "$work/units/quorl-agent.service" || fail "the service lacks $setting"
done

# The Debian package.
if ! (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  fail "cpack -G DEB failed"
  exit 1
fi
deb=$(ls "$work"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quorl_agent ./usr/share/man/man8/quorl_agent.8.gz \
         ./usr/share/bash-completion/completions/quorl_agent ./usr/lib/systemd/system/quorl-agent.service \
         ./usr/lib/systemd/system/quorl-agent.timer ./usr/share/doc/quorl-agent/examples/client.json \
         ./usr/share/doc/quorl-agent/examples/client.yaml ./usr/share/doc/quorl-agent/examples/client.toml \
         ./usr/share/doc/quorl-agent/examples/client.xml ./usr/share/doc/quorl-agent/copyright \
         ./usr/share/doc/quorl-agent/changelog.gz ./usr/share/doc/quorl-agent/PROTOCOL.md \
         ./usr/share/doc/quorl-agent/report.schema.json ./usr/share/doc/quorl-agent/certificates.md \
         ./usr/share/doc/quorl-agent/examples/quorl-agent.default ./etc/default/quorl-agent; do
  grep -qx -- "$f" <<<"$contents" || fail "package lacks $f"
done
# One version everywhere: the package's, its changelog entry's and the one the
# agent reports come from the same build inputs, by the rules README.md gives.
version=$(dpkg-deb -f "$deb" Version)
changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/quorl-agent/changelog.gz | gzip -dc)
entry=$(head -1 <<<"$changelog")
[ "$entry" = "quorl-agent ($version) unstable; urgency=medium" ] || fail "changelog entry '$entry', package $version"
detail=$("$agent" -V)
field() { sed -n "s|^$1: ||p" <<<"$detail"; }
since=$(sed -n 's/^# of Commits Since \(.*\): [0-9]*$/\1/p' <<<"$detail")
count=$(sed -n 's/^# of Commits Since .*: \([0-9]*\)$/\1/p' <<<"$detail")
if [ "$(field Version)" = "(Unversioned)" ]; then
  want="0~$since"                                    # no tag: the short hash
elif [ -n "$(field 'Version Base')" ]; then
  base=$(field 'Version Base')                       # commits past a tag: the tag, the count, the short hash
  hash=$(field 'Commit Hash')
  short=${version#"${base#v}+git$count."}
  short=${short%%[!0-9a-f]*}
  if [ -z "$short" ] || [ "${hash#"$short"}" = "$hash" ]; then fail "package $version does not name commit $hash"; fi
  want="${base#v}+git$count.$short"
else
  want=$(field Version)                              # a tagged commit: the tag
  want=${want#v}
fi
if [ "$(field 'Uncommitted/Unstaged Changes')" != "no (clean build)" ]; then
  if [[ $want == *+* ]]; then want+=".dirty"; else want+="+dirty"; fi
fi
# The Debian release the package is built for, as the build settled it, ends the version.
release=$(sed -n 's/^QUORL_DEBIAN_RELEASE:STRING=//p' "$build/CMakeCache.txt")
[ -n "$release" ] && want+="~deb${release}u1"
[ "$version" = "$want" ] || fail "package version $version, but quorl_agent -V gives $want:"$'\n'"$detail"
# The reference collector is a test peer and stays out of the agent's package.
grep -q quorl_collector <<<"$contents" && fail "package holds the collector"
depends=$(dpkg-deb -f "$deb" Depends)
# Debian 13 renamed OpenSSL's library for its 64-bit time_t (libssl3t64).
for lib in libvirt0 'libssl3(t64)?' libc6 'libstdc\+\+6'; do
  grep -qE "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Read whole before it is searched: grep -q ending the pipeline early would
# leave tar writing into a closed pipe, a failure under pipefail.
service=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/quorl-agent.service)
grep -qx 'ExecStart=/usr/bin/quorl_agent' <<<"$service" || fail "packaged service does not run /usr/bin/quorl_agent"
# The settings file is a conffile, and what it names agrees with the man page.
[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/default/quorl-agent" ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"

# The whole life of the package, with dpkg, in a root of its own whose package
# database is a copy of this machine's, so the dependencies are checked for real
# and the host is left alone. The maintainer scripts run without chroot, with
# DPKG_ROOT naming the root, as they do when a system is bootstrapped.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
dpkg_root() {
  local log=$work/dpkg.log
  if ! dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@" >"$log" 2>&1; then
    grep -v 'files list file' "$log"
    fail "dpkg $*"
  fi
}
timer_link="$root/etc/systemd/system/timers.target.wants/quorl-agent.timer"

dpkg_root -i "$deb"
dpkg --root="$root" -s quorl-agent 2>/dev/null | grep -qx 'Status: install ok installed' || fail "not installed"
"$root/usr/bin/quorl_agent" -v >/dev/null || fail "installed binary does not run"
[ "$(stat -c %a "$root/etc/quorl-agent" 2>/dev/null)" = 700 ] || fail "/etc/quorl-agent is not a 0700 directory"
grep -qx 'QUORL_CFG=/etc/quorl-agent/client.yaml' "$root/etc/default/quorl-agent" || fail "settings file lacks QUORL_CFG"
# The timer waits for the operator: enabling it is their step once the host is configured.
[ -e "$timer_link" ] || [ -L "$timer_link" ] && fail "the timer is enabled by the installation"

# The operator enables the timer; the agent's runs leave a stamp and a log
# directory (made here as systemd would make them).
systemctl --root="$root" enable quorl-agent.timer >/dev/null 2>&1 || fail "systemctl enable"
[ -L "$timer_link" ] || fail "no timer link after systemctl enable"
mkdir -p "$root/var/lib/systemd/timers" "$root/var/log/quorl-agent"
touch "$root/var/lib/systemd/timers/stamp-quorl-agent.timer" "$root/var/log/quorl-agent/quorl_agent.log"

# Removal disables the timer and keeps the settings; purge removes the rest.
dpkg_root -r quorl-agent
[ -e "$timer_link" ] || [ -L "$timer_link" ] && fail "timer still enabled after removal"
[ -f "$root/etc/default/quorl-agent" ] || fail "removal dropped the settings file"
dpkg_root -P quorl-agent
left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "left after purge: $left"
for d in etc/quorl-agent var/log/quorl-agent; do
  [ -e "$root/$d" ] && fail "$d left after purge"
done
dpkg --root="$root" -s quorl-agent >/dev/null 2>&1 && fail "still known to dpkg after purge"

if [ "$failed" -eq 0 ]; then echo "packaging: all checks passed"; fi
exit "$failed"
