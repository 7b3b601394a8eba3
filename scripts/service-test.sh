#!/bin/sh
# Runs the Debian package's service under a live systemd: a Debian 12 root
# made with debootstrap, booted with systemd-nspawn, the package installed
# in it, archives dropped in as a member of the group extraer. Prints one
# line per check, with its figure, and fails when a check fails.
#
#   scripts/service-test.sh [DEB]
#
# DEB is the package built by scripts/build-deb.sh (build-package/ by
# default). Runs as root. The root is made once and kept in
# EXTRAER_SERVICE_CACHE (/var/cache/extraer-service-test); every run boots it
# with a throw-away overlay, so it stays as debootstrap left it. The mirror
# is the one this machine's apt sources name for bookworm. Where no
# container can be made or booted, the script says why and exits 0.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="${EXTRAER_SERVICE_CACHE:-/var/cache/extraer-service-test}"
INCLUDE=systemd,systemd-sysv,dbus,libssl3,zlib1g,libisal2
MACHINE="extraer-test-$$"
started=$(date +%s)

skip() {
  echo "service-test: skipped: $*"
  exit 0
}

deb="${1:-}"
if [ -z "$deb" ]; then
  for f in "$ROOT"/build-package/extraer_*.deb; do deb=$f; done
fi
[ -f "$deb" ] || { echo "service-test: no package (build it with scripts/build-deb.sh)" >&2; exit 2; }
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"

[ "$(id -u)" -eq 0 ] || skip "not root"
if ! command -v systemd-nspawn >/dev/null || ! command -v debootstrap >/dev/null; then
  command -v apt-get >/dev/null || skip "no systemd-nspawn or debootstrap, and no apt-get"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd-container debootstrap >/dev/null ||
    skip "systemd-container and debootstrap cannot be installed"
fi

# The bookworm mirror of this machine's apt sources: deb822 files first,
# then one-line lists.
mirror() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() { if (deb && bookworm && uri != "") print uri; deb = 0; bookworm = 0; uri = "" }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") bookworm = 1 }
      /^URIs:/ { uri = $2 }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 !~ /\[/ && $3 == "bookworm" { print $2 }
         $1 == "deb" && $0 ~ /\[/ { sub(/\[[^]]*\] */, ""); if ($3 == "bookworm") print $2 }' "$f"
  done
}

if [ ! -f "$CACHE/root.done" ] || [ "$(cat "$CACHE/root.done")" != "$INCLUDE" ]; then
  url=$(mirror | head -n 1)
  [ -n "$url" ] || skip "no bookworm mirror in this machine's apt sources"
  echo "service-test: debootstrap of bookworm into $CACHE/root (once)"
  mkdir -p "$CACHE"
  rm -rf "$CACHE/root" "$CACHE/root.new" "$CACHE/root.done"
  debootstrap --variant=minbase --include="$INCLUDE" bookworm "$CACHE/root.new" "$url" \
    > "$CACHE/debootstrap.log" 2>&1 ||
    { tail -n 5 "$CACHE/debootstrap.log"; skip "debootstrap failed (log: $CACHE/debootstrap.log)"; }
  mv "$CACHE/root.new" "$CACHE/root"
  echo "$INCLUDE" > "$CACHE/root.done"
fi

# Test archives, made here (the root has no python) and bound read-only
# into the container with the package.
work=$(mktemp -d)
nspawn=""
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    if [ -n "${pid1:-}" ]; then nsenter -t "$pid1" -a systemctl poweroff >/dev/null 2>&1 || true; fi
    i=0
    while kill -0 "$nspawn" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir "$work/mnt"
cp "$deb" "$work/mnt/extraer.deb"
cp "$ROOT/examples/demo/archivos/informes.rar" "$work/mnt/"
python3 - "$work/mnt" <<'EOF'
import os, sys, zipfile
out = sys.argv[1]
def make(name, member, text):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(member, text)
for i in range(1, 31):
    make("rafaga-%02d.zip" % i, "rafaga-%02d.txt" % i, "archivo %d de la rafaga\n" % i)
make("uno.zip", "uno.txt", "hola\n")
make("durante.zip", "durante.txt", "llego durante una ejecucion\n")
make("privado.zip", "privado.txt", "solo el grupo\n")
make("movido.zip", "movido.txt", "solo el grupo\n")
make("dos.zip", "dos.txt", "segunda instancia\n")
EOF

# Boot. The host may have neither machined nor D-Bus: the container is
# reached through its PID 1 with nsenter.
booting=$(date +%s)
setsid systemd-nspawn -D "$CACHE/root" --volatile=overlay --boot --machine="$MACHINE" \
  --register=no --keep-unit --console=pipe --bind-ro="$work/mnt:/mnt/extraer" \
  > "$work/console.log" 2>&1 < /dev/null &
nspawn=$!
pid1=""
i=0
while [ $i -lt 300 ]; do
  kill -0 "$nspawn" 2>/dev/null || break
  # nspawn's first children are helpers of its own; PID 1 is systemd.
  for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ] && pid1=$child
  done
  [ -n "$pid1" ] && break
  sleep 0.1; i=$((i + 1))
done
[ -n "$pid1" ] || { tail -n 20 "$work/console.log"; skip "the container did not start"; }

inside() { nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
state=""
i=0
while [ $i -lt 600 ]; do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.1; i=$((i + 1))
done
case $state in
  running) ;;
  degraded) echo "service-test: note: the container booted degraded:" \
    "$(inside systemctl --failed --no-legend --plain | awk '{ print $1 }' | tr '\n' ' ')" ;;
  *) tail -n 20 "$work/console.log"; skip "the container did not boot (state: ${state:-none})" ;;
esac
echo "service-test: $(inside systemctl --version | head -n 1) booted in $(($(date +%s) - booting)) s"

failures=0
check() { # check OK|FAIL TEXT
  if [ "$1" = ok ]; then
    echo "service-test: ok    $2"
  else
    echo "service-test: FAIL  $2"
    failures=$((failures + 1))
  fi
}
verdict() { if "$@"; then echo ok; else echo FAIL; fi; }
summaries() { # summary lines of a unit's runs so far
  inside journalctl -q -o cat -u "$1" -g 'han sido procesados' 2>/dev/null | wc -l
}
# Waits up to $2 seconds for the file $1 in the container; prints the time
# it appeared (seconds since the epoch) or nothing.
wait_file() {
  inside sh -c 'i=0; while [ ! -e "$1" ] && [ $i -lt $(($2 * 20)) ]; do sleep 0.05; i=$((i + 1)); done
            [ -e "$1" ] && date +%s.%N' sh "$1" "$2" || true
}
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# Waits until no job is queued and no run is going on (at most 30 s).
quiet() {
  i=0
  while [ $i -lt 300 ]; do
    [ -z "$(inside systemctl list-jobs --no-legend)" ] &&
      ! inside systemctl list-units --no-legend --plain --state=activating,deactivating 'extraer*' | grep -q . &&
      return 0
    sleep 0.1; i=$((i + 1))
  done
}

# --- install
inside dpkg -i /mnt/extraer/extraer.deb > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
inside useradd -m -G extraer alice
ok=true
inside getent passwd extraer | grep -q ':/nonexistent:/usr/sbin/nologin$' || ok=false
inside getent group extraer > /dev/null || ok=false
inside dpkg-query -W -f='${Conffiles}\n' extraer | grep -q '^ /etc/extraer/.env ' || ok=false
modes="$(inside stat -c '%U:%G %a' /srv/extraer/entrada /srv/extraer/salida /etc/extraer/.env | tr '\n' ',')"
[ "$modes" = "root:extraer 2775,extraer:extraer 755,root:root 644," ] || ok=false
enabled=""
for unit in extraer.path extraer.timer extraer.service extraer-queue.service; do
  enabled="$enabled $unit=$(inside systemctl is-enabled "$unit" 2>&1 || true)"
done
case $enabled in *=enabled*) ok=false ;; esac
check "$(verdict $ok)" "install: user and group extraer, /etc/extraer/.env a conffile, folders $modes units$enabled"

# --- enable, one archive
inside systemctl enable --now extraer.path extraer.timer > /dev/null 2>&1
drop() { # drop FILE [FOLDER]: as alice, copied in under a temporary name and renamed inside the folder
  inside runuser -u alice -- sh -c 'cp "/mnt/extraer/$1" "$2/.$1.part" && mv "$2/.$1.part" "$2/$1" && date +%s.%N' \
    sh "$1" "${2:-/srv/extraer/entrada}"
}
t0=$(drop uno.zip)
t1=$(wait_file /srv/extraer/salida/uno.txt 30)
if [ -n "$t1" ]; then
  owner="$(inside stat -c '%U %a' /srv/extraer/salida/uno.txt | tr '\n' ' ')"
  check "$(verdict awk "BEGIN { exit !($t1 - $t0 <= 5) }")" \
    "enable: a dropped archive extracted in $(since "$t0" "$t1") s (limit 5 s); output $owner"
else
  check FAIL "enable: a dropped archive was not extracted within 30 s"
fi
quiet

# --- a burst of 30 archives in 3 s: copied in first under temporary names,
# so that the renames, the arrivals, come 0.1 s apart however busy the
# machine is.
inside runuser -u alice -- sh -c 'for i in $(seq -w 1 30); do
  cp /mnt/extraer/rafaga-$i.zip /srv/extraer/entrada/.rafaga-$i.part; done'
sleep 1
quiet
before=$(summaries extraer.service)
burst=$(inside runuser -u alice -- sh -c '
  date +%s.%N
  for i in $(seq -w 1 30); do
    mv /srv/extraer/entrada/.rafaga-$i.part /srv/extraer/entrada/rafaga-$i.zip
    sleep 0.06
  done
  date +%s.%N')
b0=$(echo "$burst" | head -n 1)
b1=$(echo "$burst" | tail -n 1)
last=""
for i in $(seq -w 1 30); do
  last=$(wait_file "/srv/extraer/salida/rafaga-$i.txt" 90)
  [ -n "$last" ] || break
done
quiet # let the runs it queued end before they are counted
runs=$(($(summaries extraer.service) - before))
path=$(inside systemctl is-active extraer.path || true)
limit=$(inside journalctl -q -o cat -g 'start-limit|trigger-limit|repeated too quickly' | wc -l)
if [ -n "$last" ]; then
  ok=$(verdict awk "BEGIN { exit !($last - $b1 <= 60) }")
  [ "$path" = active ] && [ "$limit" -eq 0 ] || ok=FAIL
  check "$ok" "burst: 30 archives dropped in $(since "$b0" "$b1") s, all extracted $(since "$b1" "$last") s after the last (limit 60 s), in $runs runs; path unit $path, $limit start-limit lines"
else
  check FAIL "burst: not every archive of the burst was extracted within 90 s (path unit $path, $limit start-limit lines)"
fi

# --- any burst: 1000 changes in the source folder as fast as they come
quiet
before=$(summaries extraer.service)
changes=$(inside runuser -u alice -- sh -c '
  date +%s.%N
  i=0
  while [ $i -lt 500 ]; do : > /srv/extraer/entrada/.x$i; rm /srv/extraer/entrada/.x$i; i=$((i + 1)); done
  date +%s.%N' | awk 'NR == 1 { a = $1 } END { printf "%.1f", $1 - a }')
sleep 1
quiet
runs=$(($(summaries extraer.service) - before))
path=$(inside systemctl is-active extraer.path || true)
limit=$(inside journalctl -q -o cat -g 'start-limit|trigger-limit|repeated too quickly' | wc -l)
ok=ok
[ "$path" = active ] && [ "$limit" -eq 0 ] || ok=FAIL
check "$ok" "storm: 1000 changes in $changes s cost $runs runs; path unit $path, $limit start-limit lines"

# --- an archive that arrives during a long run. The run waits in open() on
# a FIFO (reached through a link named like an archive) until it is fed.
inside mkfifo -m 0644 /srv/extraer/tubo
inside runuser -u alice -- ln -s /srv/extraer/tubo /srv/extraer/entrada/a-lento.rar
cursor=$(inside journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
i=0
until inside journalctl -q -o cat -u extraer.service --after-cursor="$cursor" -g 'Extrayendo archivo .rar: .*a-lento.rar' \
  > /dev/null 2>&1 || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
sleep 1
drop durante.zip > /dev/null
sleep 3
# Feed the FIFO, and take its name away once the run has it open so that the
# next run does not wait on it again. Bounded: with no run holding it, the
# open would wait for a reader for ever.
inside timeout 60 sh -c 'exec 3> /srv/extraer/tubo; rm /srv/extraer/tubo; cat /mnt/extraer/informes.rar >&3; exec 3>&-' ||
  inside rm -f /srv/extraer/tubo
t1=$(wait_file /srv/extraer/salida/durante.txt 60)
quiet
# From the journal: when the held run ended, and whether it saw the archive.
held=$(inside journalctl -q -o short-unix -u extraer.service --after-cursor="$cursor" | awk '
  /Extrayendo archivo .rar: .*a-lento.rar/ && !s { s = 1 }
  s && /durante.zip/ { n++ }
  s && /Finished extraer.service|extraer.service: Deactivated/ { print $1, n + 0; exit }')
end=${held% *}
if [ -n "$t1" ] && [ -n "$held" ]; then
  ok=$(verdict awk "BEGIN { exit !($t1 - $end <= 30) }")
  # The drop is meant to come after the held run listed the folder. Under
  # load the journal line it waits for can come late, and the held run then
  # lists the archive itself: extracted all the same, but the queued run was
  # not what did it, which the line says.
  [ "${held#* }" = 0 ] || echo "service-test: note  during a run: the held run listed the dropped archive itself (timing); the queued run was not exercised this time"
  dir=$(inside stat -c '%U %a' /srv/extraer/salida/informes || echo missing)
  check "$ok" "during a run: an archive dropped 1 s into a run held 4 s extracted $(since "$end" "$t1") s after that run ended (limit 30 s; that run saw it ${held#* } times); a folder extracted: $dir"
  [ "$ok" = ok ] || inside journalctl -q -o short-precise -u extraer.service -u extraer-queue.service --after-cursor="$cursor" | grep -v loopback >&2
else
  check FAIL "during a run: the archive dropped during a run was not extracted within 60 s of its end"
fi
inside rm -f /srv/extraer/entrada/a-lento.rar

# --- 0640 archives: dropped as the manual says, and with mv, which fails
inside runuser -u alice -- sh -c 'umask 027; cp /mnt/extraer/privado.zip /mnt/extraer/movido.zip ~/'
inside runuser -u alice -- sh -c 'cp ~/privado.zip /srv/extraer/entrada/privado.zip.part &&
  mv /srv/extraer/entrada/privado.zip.part /srv/extraer/entrada/privado.zip'
t1=$(wait_file /srv/extraer/salida/privado.txt 30)
mode=$(inside stat -c '%U:%G %a' /srv/extraer/entrada/privado.zip)
check "$(verdict [ -n "$t1" ])" "0640: an archive $mode copied in and renamed inside the folder: $([ -n "$t1" ] && echo extracted || echo NOT extracted)"
cursor=$(inside journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
inside runuser -u alice -- mv /home/alice/movido.zip /srv/extraer/entrada/
sleep 1
quiet
denied=$(inside journalctl -q -o cat -u extraer.service --after-cursor="$cursor" -g 'Error al extraer .*movido.zip.*permission denied' | wc -l)
mode=$(inside stat -c '%U:%G %a' /srv/extraer/entrada/movido.zip)
check "$(verdict [ "$denied" -ge 1 ])" "0640: an archive $mode moved in with mv fails with permission denied, as the manual warns"
inside rm -f /srv/extraer/entrada/movido.zip

# --- a second instance on its own folders, as the manual adds one
quiet
before=$(inside journalctl -q -o cat -u extraer-queue.service -g '^Starting' | wc -l)
listing=$(inside ls -R /srv/extraer/salida | md5sum)
inside sh -c 'install -d -o root -g extraer -m 2775 /srv/extraer/dos/entrada
  install -d -o extraer -g extraer -m 0755 /srv/extraer/dos/salida
  install -d -m 0755 /etc/extraer/dos
  printf "RAR_FOLDER=/srv/extraer/dos/entrada\nOUTPUT_DIR=/srv/extraer/dos/salida\n" > /etc/extraer/dos/.env
  systemctl enable --now extraer@dos.path extraer@dos.timer' > /dev/null 2>&1
t0=$(drop dos.zip /srv/extraer/dos/entrada)
t1=$(wait_file /srv/extraer/dos/salida/dos.txt 30)
sleep 1
quiet
queued=$(($(inside journalctl -q -o cat -u extraer-queue.service -g '^Starting' | wc -l) - before))
stray=$(inside ls /srv/extraer/dos/salida | grep -vcx dos.txt || true)
[ "$(inside ls -R /srv/extraer/salida | md5sum)" = "$listing" ] && untouched=untouched || untouched=changed
dosruns=$(summaries extraer@dos.service)
if [ -n "$t1" ]; then
  ok=$(verdict [ "$queued" -eq 0 ] && [ "$stray" -eq 0 ] && [ "$untouched" = untouched ])
  check "$ok" "instance extraer@dos: extracted in $(since "$t0" "$t1") s in $dosruns run(s), $stray stray outputs; the default instance queued $queued runs, its output $untouched"
else
  check FAIL "instance extraer@dos: the archive was not extracted within 30 s"
fi

# --- exposure, live
for unit in extraer.service extraer@dos.service extraer-queue.service; do
  level=$(inside systemd-analyze security "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ "$unit" = extraer-queue.service ]; then
    check "$(verdict [ -n "$level" ])" "exposure: $unit ${level:-unknown} (runs /bin/true)"
  else
    check "$(verdict awk "BEGIN { exit !(\"$level\" != \"\" && $level <= 0.8) }")" "exposure: $unit ${level:-unknown} (limit 0.8)"
  fi
done

# --- stop during a run: the unit fails with Result: signal, no failure line
cursor=$(inside journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
inside mkfifo -m 0644 /srv/extraer/tubo
inside ln -s /srv/extraer/tubo /srv/extraer/entrada/b-parado.rar
i=0
until inside journalctl -q -o cat -u extraer.service --after-cursor="$cursor" -g 'Extrayendo archivo .rar: .*b-parado.rar' \
  > /dev/null 2>&1 || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
inside systemctl stop extraer.service 2>/dev/null
result=$(inside systemctl show -P Result extraer.service)
errors=$(inside journalctl -q -o cat -u extraer.service --after-cursor="$cursor" -g 'Error al extraer' | wc -l)
inside rm -f /srv/extraer/entrada/b-parado.rar /srv/extraer/tubo
check "$(verdict [ "$result" = signal ] && [ "$errors" -eq 0 ])" "stop during a run: Result: $result, $errors failure lines"

# --- the folders moved, following the manual's steps
quiet
inside sh -c 'systemctl stop extraer.path extraer.timer
  install -d -o root -g extraer -m 2775 /datos/entrada
  install -d -o extraer -g extraer -m 0755 /datos/salida
  mkdir -p /etc/systemd/system/extraer.service.d /etc/systemd/system/extraer.path.d
  printf "[Unit]\nRequiresMountsFor=/datos/entrada /datos/salida\n[Service]\nReadWritePaths=\nReadWritePaths=/datos/salida\nReadOnlyPaths=\nReadOnlyPaths=/datos/entrada\n" \
    > /etc/systemd/system/extraer.service.d/override.conf
  printf "[Path]\nPathChanged=\nPathChanged=/datos/entrada\n" > /etc/systemd/system/extraer.path.d/override.conf
  systemctl daemon-reload
  sed -i "s|^RAR_FOLDER=.*|RAR_FOLDER=/datos/entrada|; s|^OUTPUT_DIR=.*|OUTPUT_DIR=/datos/salida|" /etc/extraer/.env
  systemctl start extraer.path extraer.timer'
t0=$(drop uno.zip /datos/entrada)
t1=$(wait_file /datos/salida/uno.txt 30)
if [ -n "$t1" ]; then
  check ok "move: the folders moved to /datos as the manual says; an archive dropped there extracted in $(since "$t0" "$t1") s"
else
  check FAIL "move: an archive dropped into the moved source folder was not extracted within 30 s"
fi

# --- remove, then purge
quiet
stamps=$(inside sh -c 'ls /var/lib/systemd/timers/ | grep -c extraer' || true)
inside apt-get remove -y extraer > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; exit 1; }
links=$(inside find /etc/systemd/system -name 'extraer*' ! -name '*.d' | wc -l)
failed=$(inside systemctl list-units --all --failed --no-legend --plain 'extraer*' | wc -l)
loaded=$(inside systemctl list-units --no-legend --plain --state=active,activating 'extraer*' | wc -l)
check "$(verdict [ "$links" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$loaded" -eq 0 ])" \
  "remove: $links enable links, $failed failed units, $loaded active units left"
inside apt-get purge -y extraer > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; exit 1; }
etc=$(inside sh -c '[ -e /etc/extraer ] && echo present || echo gone')
dropins=$(inside sh -c 'ls /etc/systemd/system/extraer.service.d/override.conf /etc/systemd/system/extraer.path.d/override.conf' | wc -l)
after=$(inside sh -c 'ls /var/lib/systemd/timers/ | grep -c extraer' || true)
failed=$(inside systemctl list-units --all --failed --no-legend --plain 'extraer*' | wc -l)
check "$(verdict [ "$etc" = gone ] && [ "$after" -eq 0 ] && [ "$stamps" -ge 2 ] && [ "$failed" -eq 0 ] && [ "$dropins" -eq 2 ])" \
  "purge: /etc/extraer $etc, timer stamps $stamps before and $after after, $failed failed units, $dropins of 2 drop-ins kept"

echo "service-test: $failures failed checks, $(($(date +%s) - started)) s in all"
[ "$failures" -eq 0 ]
