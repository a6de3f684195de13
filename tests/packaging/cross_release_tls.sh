#!/usr/bin/env bash
# TLS between releases: the agent built on Debian 12 delivers to the reference
# collector built on Debian 13 (OpenSSL 3.5, which offers the hybrid
# X25519MLKEM768 key exchange first), and the reverse, each writing a key log
# that holds the session's traffic secrets. Run by scripts/debian13 in its
# mount namespace, where ROOT is the Debian 13 root and ROOT_BUILD the build
# directory inside it; the Debian 13 programs run chrooted into ROOT, both
# sides on 127.0.0.1.
# Usage: cross_release_tls.sh HOST_BUILD ROOT ROOT_BUILD
set -uo pipefail
host_build=$1
root=$2
root_build=$3
inside=/tmp/quorl-cross-release
work=$root$inside
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
pids=()
# Run by the EXIT trap, which shellcheck 0.9 misses when the script ends with exit.
# shellcheck disable=SC2317
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway CA, a collector certificate for 127.0.0.1 and an agent certificate.
(
  cd "$work" || exit 1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=cross-release CA" \
    -addext basicConstraints=critical,CA:TRUE -keyout ca-key.pem -out ca.pem &&
    for who in collector client; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$who" -keyout "$who-key.pem" \
        -out "$who.csr" || exit 1
    done &&
    openssl x509 -req -in collector.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -out collector.pem \
      -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n') &&
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -out client.pem \
      -extfile <(printf 'extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n') &&
    chmod 600 ./*-key.pem &&
    for release in 12 13; do
      at=$work
      [ "$release" = 13 ] && at=$inside
      printf '{"certs":[{"cert":"%s/client.pem","key":"%s/client-key.pem"}],"ca_certs":["%s/ca.pem"]}\n' \
        "$at" "$at" "$at" >"client-$release.json"
    done
) >"$work/pki.log" 2>&1 || { cat "$work/pki.log"; echo "FAIL: making the test PKI"; exit 1; }

# The command prefix that runs a program of release $1 (12 or 13) in
# directory $2, both named by their paths on that release; every part execs
# the next, so a program started in the background has the pid that $! gives.
on() {
  if [ "$1" = 13 ]; then run=(chroot "$root" env -C "$2"); else run=(env -C "$2"); fi
}
# The work directory as release $1 sees it.
dir() { if [ "$1" = 13 ]; then echo "$inside"; else echo "$work"; fi; }
build_of() { if [ "$1" = 13 ]; then echo "$root_build"; else echo "$host_build"; fi; }

# Agent of release $1 to collector of release $2.
exchange() {
  local agent_release=$1 collector_release=$2 name="agent-$1-to-collector-$2" port pid status
  local cdir adir run out line
  cdir=$(dir "$collector_release")
  adir=$(dir "$agent_release")
  mkdir -p "$work/$name/reports"
  # The collector's standard output is a pipe read here up to the line with
  # the address it listens on, or to the pipe's end when it fails to start.
  mkfifo "$work/$name/collector.out"
  on "$collector_release" "$cdir"
  "${run[@]}" "$(build_of "$collector_release")/tools/collector/quorl_collector" \
    --listen 127.0.0.1:0 --cert "$cdir/collector.pem" --key "$cdir/collector-key.pem" --ca "$cdir/ca.pem" \
    --out "$cdir/$name/reports" >"$work/$name/collector.out" 2>"$work/$name/collector.err" &
  pid=$!
  pids+=("$pid")
  # Kept open until the collector ends, so that its later lines have a reader.
  exec {out}<"$work/$name/collector.out"
  line=
  while read -r -t 60 -u "$out" line; do
    case $line in "listening on "*) break ;; esac
  done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' <<<"$line")
  if [ -z "$port" ]; then
    exec {out}<&-
    fail "$name: the collector did not start: $line $(cat "$work/$name/collector.err")"
    return
  fi
  # What OpenSSL of the agent's release agrees with this collector.
  on "$agent_release" "$adir"
  group=$("${run[@]}" openssl s_client -connect "127.0.0.1:$port" -brief -CAfile "$adir/ca.pem" \
    -cert "$adir/client.pem" -key "$adir/client-key.pem" </dev/null 2>&1 |
    sed -n 's/^\(Negotiated TLS1.3 group\|Server Temp Key\): \(.*\)$/\2/p' | head -1)
  on "$agent_release" "$adir/$name"
  "${run[@]}" SSLKEYLOGFILE="$adir/$name/keylog" \
    "$(build_of "$agent_release")/quorl_agent" -c "$adir/client-$agent_release.json" -u "tcp://127.0.0.1:$port" \
    --libvirt-uri=test:///default >"$work/$name/agent.out" 2>&1
  status=$?
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  exec {out}<&-
  if [ "$status" -ne 0 ]; then
    fail "$name: agent status $status: $(cat "$work/$name/agent.out" "$work/$name/quorl_agent.log" 2>/dev/null)"
    return
  fi
  # The stored reports, without the collector's hidden temporary files.
  [ "$(find "$work/$name/reports" -mindepth 1 -maxdepth 1 -name '[!.]*' | wc -l)" -eq 1 ] ||
    fail "$name: the collector stored no report"
  grep -q '^CLIENT_TRAFFIC_SECRET_0 ' "$work/$name/keylog" 2>/dev/null || fail "$name: no traffic secret in the key log"
  echo "$name: delivered, key log written, key exchange ${group:-unknown}"
}

exchange 12 13
exchange 13 12
exchange 13 13
if [ "$failed" -eq 0 ]; then echo "cross-release TLS: all checks passed"; fi
exit "$failed"
