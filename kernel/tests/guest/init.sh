#!/bin/busybox sh
# /init of the real-kernel run's guest (scripts/kernel-run.sh builds the
# initramfs around it). Loads the modules on a stand-in register window in a
# hole in RAM, drives the key lines and reads the outputs through devmem,
# and prints one marker line per scenario:
#   @@ PLAN <scenario>...   first, all scenarios
#   @@ PASS <scenario>      or  @@ FAIL <scenario>: <why>
#   @@ END                  last; then the guest powers off
# Anything else on the console is context for a reader of the log.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin LD_LIBRARY_PATH=/usr/lib
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp
mount -t tmpfs tmp /tmp
mknod /dev/panelio c 250 0
echo 4 >/proc/sys/kernel/printk
# A task stuck in uninterruptible sleep shows within seconds, as a kernel
# message dmesg_clean counts (the kernel is booted with page_poison=1 too,
# so that a write to a freed page shows when the page is handed out again).
echo 2 >/proc/sys/kernel/hung_task_timeout_secs

# scripts/kernel-run.sh --smp boots two CPUs for the churn alone.
case " $(cat /proc/cmdline) " in
*" orvorun=churn "*)
  SCENARIOS="two_cpus churn module_frames"
  taskset -p 2 $$ >/dev/null
  # The kernel's log as it comes, less panelio's line per open and close
  # (the ring would lose the early lines, and grep would take long).
  mkfifo /tmp/kmsg.pipe
  grep -v -F -e 'device panelio' -e 'Memory Allocation' </tmp/kmsg.pipe >/tmp/kmsg &
  kmsg_grep=$!
  cat /proc/kmsg >/tmp/kmsg.pipe &
  kmsg_cat=$!
  ;;
*) SCENARIOS="load_order regwin pin_setup keys scan_period modifier host_power commands kh_leds two_readers stalled_reader during_stall killed_reader fault_read busy_unload dmesg_clean" ;;
esac
echo "@@ PLAN $SCENARIOS"

# The stand-in window: one page per register block, in orvo_board.h's order;
# board.sh, generated from the board description, lays the registers out.
W=0x0C000000
. /etc/orvo/board.sh
WINDOW=$((BLOCKS * BLOCK_SIZE))

rd() { printf '0x%08X' "$(devmem "$1" "${2:-32}")"; }
wr() { devmem "$1" "${3:-32}" "$2"; }

why=
# expect WHAT ACTUAL WANTED: numbers compare as numbers, the rest as text.
expect() {
  case "$2$3" in
  *[!0-9xXa-fA-F]* | "") [ "$2" = "$3" ] && return 0 ;;
  *) [ $(($2)) -eq $(($3)) ] && return 0 ;;
  esac
  why="$why $1=$2 (wanted $3);"
  return 1
}
run() {
  why=
  "$2"
  if [ -z "$why" ]; then echo "@@ PASS $1"; else echo "@@ FAIL $1:$why"; fi
  echo "guest: $1 done at $(cut -d' ' -f1 /proc/uptime) s since boot"
}

# Guest time in hundredths of a second.
now_cs() {
  set -- $(cat /proc/uptime)
  echo $((${1%.*} * 100 + 1${1#*.} - 100))
}

# Waits for a condition; the guest's timers decide when it holds. There is
# no time limit, so how slowly a busy host lets the guest run never turns
# into a failure: a module that never gets there is cut off by the guard
# around the whole run, and every scenario left then has no result.
# Once a scenario has failed its other waits give up at once.
waitfor() {
  while ! eval "$1"; do
    [ -z "$why" ] || { why="$why gave up waiting for: $1;"; return 1; }
    sleep 0.05
  done
}

# Waits for a step that must not wait on anything: a hang gives up after
# SECONDS of guest time (far more than the step takes), so it fails here
# instead of stalling the run.
within() {
  end=$(($(now_cs) + $1 * 100))
  while ! eval "$2"; do
    [ "$(now_cs)" -lt $end ] || { why="$why still waiting after $1 s for: $2;"; return 1; }
    sleep 0.05
  done
}

# Keys: all lines high is no key down.
idle() { wr $SYS_PINSTATE 0x03; wr $GPIO2_PINSTATE 0xFC; }
reg_of() { if [ "$1" = sys ]; then echo $SYS_PINSTATE; else echo $GPIO2_PINSTATE; fi; }
key_down() { r=$(reg_of "$1"); wr $r $(($(devmem $r) & ~$2)); }
key_up() { r=$(reg_of "$1"); wr $r $(($(devmem $r) | $2)); }
# The table row of a key: sets block line record input modifier.
key_row() {
  set -- $(grep "^$1	" /etc/orvo/keys.txt)
  block=$2 line=$3 record=$4 input=$5 modifier=$6
}

load() { insmod /lib/modules/$1.ko regwin=$W || why="$why insmod $1 failed;"; }
unload() { rmmod "$1" || why="$why rmmod $1 failed;"; }
count() { grep -c "$1" "$2" 2>/dev/null || true; }

scenario_load_order() {
  idle
  for order in "panelio orvokbd" "orvokbd panelio"; do
    for m in $order; do load $m; done
    expect "chrdev" "$(grep -c '^250 panelio$' /proc/devices)" 1
    expect "input name" "$(grep -c '^N: Name="Orvo Keyboard"$' /proc/bus/input/devices)" 1
    expect "input phys" "$(grep -c '^P: Phys=orvokbd/input$' /proc/bus/input/devices)" 1
    expect "input id" "$(grep -c '^I: Bus=0012 Vendor=0001 Product=0001 Version=0100$' /proc/bus/input/devices)" 1
    for m in $order; do unload $m; done
    expect "chrdev after unload" "$(grep -c panelio /proc/devices)" 0
    expect "input after unload" "$(grep -c Orvo /proc/bus/input/devices)" 0
    expect "modules after unload" "$(grep -c -e panelio -e orvokbd /proc/modules)" 0
  done
  hostpoweron
  expect "hostpoweron without the module" $? 64
}

# The initramfs stays where the boot loader put it (retain_initrd): System
# RAM that nothing uses, whose bytes show whether a load wrote there.
initrd_window() {
  rd=$(sed -n 's/.*rd_start=0x\(ffffffff\)\{0,1\}\([0-9a-fA-F]*\).*/\2/p' /proc/cmdline)
  printf '0x%08X' $((0x$rd & 0x1FFFFFFF))
}
window_sum() { dd if=/dev/mem bs=4096 skip=$(($1 / 4096)) count=$((WINDOW / 4096)) 2>/dev/null | md5sum; }
# 1 if the window's pages at ADDR lie in System RAM.
in_ram() {
  grep ' : System RAM$' /proc/iomem | while read -r range _; do
    [ $((0x${range%-*})) -gt $1 ] || [ $((0x${range#*-})) -lt $(($1 + WINDOW - 1)) ] || echo 1
  done
}
# Claims in /proc/iomem that start inside the stand-in window.
claims() {
  n=0
  while read -r range _; do
    start=$((0x${range%-*}))
    [ $start -lt $((W)) ] || [ $start -ge $((W + WINDOW)) ] || n=$((n + 1))
  done </proc/iomem
  echo $n
}
# refuse MODULE REGWIN BUSY: the load fails (with EBUSY and a message naming
# the window when BUSY is 1); what it logged is shown.
refuse() {
  before=$(dmesg | wc -l)
  if insmod /lib/modules/$1.ko regwin=$2 2>/tmp/insmod.err; then
    why="$why $1 loaded with regwin=$2;"
    rmmod $1
  fi
  dmesg | tail -n +$((before + 1)) >/tmp/said
  sed "s/^/guest: $1 regwin=$2: /" /tmp/insmod.err /tmp/said
  if [ "$3" = 1 ]; then
    expect "$1 regwin=$2 error" "$(grep -c 'resource busy' /tmp/insmod.err)" 1
    # busybox's insmod tries a refused module twice.
    expect "$1 regwin=$2 message" "$(grep -qi "$(printf %x $2)" /tmp/said && echo yes)" yes
  fi
}

# A window in System RAM or in a range a driver holds (Malta's serial port
# lies in the page at 0x1F000000) is refused, and nothing is written to it;
# 0, the SoC's own addresses, is refused on a kernel not built for the SoC;
# panelio holds its own blocks while loaded and gives them back at unload.
# (The key lines' blocks are both modules', and a claim is exclusive, so
# neither holds those: orvokbd holds nothing.)
scenario_regwin() {
  ram=$(initrd_window)
  expect "regwin=$ram in System RAM" "$(in_ram $ram)" 1
  sum=$(window_sum $ram)
  for m in panelio orvokbd; do
    refuse $m $ram 1
    refuse $m 0x1F000000 1
    refuse $m 0 0
  done
  expect "RAM at regwin=$ram" "$(window_sum $ram)" "$sum"
  for m in panelio orvokbd; do
    load $m
    [ $m = orvokbd ] || expect "$m window claimed" "$([ "$(claims)" -gt 0 ] && echo yes)" yes
    unload $m
    expect "$m window after unload" "$(claims)" 0
    load $m
    unload $m
  done
  expect "modules left" "$(grep -c -e panelio -e orvokbd /proc/modules)" 0
}

# Registers before a load, and what each module leaves in them.
preset_pins() {
  idle
  wr $SYS_PINFUNC 0xFFFFFFFF; wr $SYS_TRISTATE 0; wr $GPIO2_DIR 0xFFFFFFFF
  wr $GPIO2_INTEN 0xFFFFFFFF; wr $GPIO2_ENABLE 0xFFFFFFFF
  wr $STATIC_CONFIG 0; wr $STATIC_TIMING 0; wr $GPIO2_OUTPUT 0x01000100
}
expect_pins() {
  expect "$1 pin function" "$(rd $SYS_PINFUNC)" 0xBFFF7F7F
  expect "$1 tristate" "$(rd $SYS_TRISTATE)" 0x00000003
  expect "$1 gpio2 direction" "$(rd $GPIO2_DIR)" 0xFFFFFF03
  expect "$1 gpio2 interrupts" "$(rd $GPIO2_INTEN)" 0xFFFFFE03
  expect "$1 gpio2 enable" "$(rd $GPIO2_ENABLE)" 0x00000003
}
scenario_pin_setup() {
  preset_pins
  load orvokbd
  expect_pins orvokbd
  expect "orvokbd static config" "$(rd $STATIC_CONFIG)" 0
  expect "orvokbd host power" "$(rd $GPIO2_OUTPUT)" 0x01000100
  unload orvokbd
  preset_pins
  load panelio
  expect_pins panelio
  expect "panelio static config" "$(rd $STATIC_CONFIG)" 0xFE2C00C0
  expect "panelio static timing" "$(rd $STATIC_TIMING)" 0xFFFFFFDD
  expect "panelio host power off" "$(rd $GPIO2_OUTPUT)" 0x01000000
  # Both stay loaded for what follows.
  load orvokbd
}

# Readers in the background, stopped with SIGTERM (a last drain first);
# they are started once they have their device open.
opened() { waitfor "grep -q '^# open' $1"; }
start_records() { orvoread records >"$1" & rpid=$!; opened "$1"; }
start_events() { orvoread events >"$1" & epid=$!; opened "$1"; }
stop() { for p in "$@"; do kill -TERM "$p"; wait "$p"; done; }

# orvokbd has seen the key released: its last key report is a release and a
# sync follows it (a held key's scans end in a press).
released() { awk '$2 == 1 { v = $4; s = 0 } $2 == 0 { s = 1 } END { exit !(v == 0 && s) }' "$1"; }

# panelio: one press, held records (none for the modifier), one release.
check_records() {
  awk -v c="$2" -v mod="$3" '
    /^#/ { next }
    { n++; t[n] = $1 " " $2; code[n] = $3; if (NF != 3) bad = 1 }
    END {
      if (bad || n < 2 || t[1] != "R 1" || t[n] != "R 3") exit 1
      for (i = 1; i <= n; i++) if (code[i] != c) exit 1
      for (i = 2; i < n; i++) if (t[i] != "R 2") exit 1
      exit mod ? n != 2 : n < 3
    }' "$1" || why="$why records for $2 are $(tr '\n' ',' <"$1");"
}

# orvokbd through evdev: a press, then at each further scan a release and a
# press, then a release; each scan's reports end in a sync. Scans come
# 200 ms apart, 20 ticks of the device's HZ 100 and 50 of this kernel's
# HZ 250: never less, give or take the tick a scan starts in.
KBD_MIN_GAP=190
check_events() {
  awk -v c="$2" -v gap=$KBD_MIN_GAP '
    /^#/ { next }
    $1 != "E" { exit 1 }
    $2 == 1 { if ($3 != c) exit 1; keys = keys $4 }
    $2 == 0 { if ($3 != 0 || $4 != 0) exit 1
              if (nsyn && $5 - last < gap) exit 1
              nsyn++; last = $5; scans = scans keys "."; keys = "" }
    $2 != 0 && $2 != 1 { exit 1 }
    END { exit !(keys == "" && scans ~ /^1\.(01\.)+0\.$/) }' "$1" ||
    why="$why events for $2 are $(tr '\n' ',' <"$1");"
}

scenario_keys() {
  idle
  for key in $(grep -v '^#' /etc/orvo/keys.txt | cut -f1); do
    key_row "$key"
    start_records /tmp/r.$key
    start_events /tmp/e.$key
    key_down $block $line
    # Held through at least two scans of each module.
    waitfor "[ \$(count '^E 1 $input 0' /tmp/e.$key) -ge 1 ] && [ \$(count '^R 2 ' /tmp/r.$key) -ge $((1 - modifier)) ]"
    key_up $block $line
    waitfor "[ \$(count '^R 3 ' /tmp/r.$key) -ge 1 ] && released /tmp/e.$key"
    stop $rpid $epid
    check_records /tmp/r.$key $record $modifier
    check_events /tmp/e.$key $input
  done
  echo "guest: key up pressed, held and released; /dev/panelio gave:"
  sed 's/^/guest:   /' /tmp/r.up
  echo "guest: and /dev/input/event* gave (type code value ms):"
  sed 's/^/guest:   /' /tmp/e.up
}

# The scans keep the device's period on this kernel's HZ: panelio's every
# 100 ms, orvokbd's every 200 ms. A timer never runs early, so a key held
# for H ms gets at most H/100 held records from panelio (25 at a 40 ms
# period), and orvokbd's scans, stamped by the input core, lie at least
# 200 ms apart less a tick. The hold is a second, long enough for a few
# of each.
scenario_scan_period() {
  idle
  key_row up
  orvoread records stamp >/tmp/r.period & rpid=$!
  opened /tmp/r.period
  start_events /tmp/e.period
  t0=$(now_cs)
  key_down $block $line
  sleep 1
  key_up $block $line
  hold=$((($(now_cs) - t0) * 10))
  waitfor "[ \$(count '^R 3 ' /tmp/r.period) -ge 1 ] && released /tmp/e.period"
  stop $rpid $epid
  held=$(count "^R 2 $record\$" /tmp/r.period)
  presses=$(count "^E 1 $input 1 " /tmp/e.period)
  echo "guest: key up held for $hold ms: $held held records from panelio, $presses presses from orvokbd"
  # How far apart the scans came: panelio's records by when they were read.
  period() {
    awk -v what="$1" '{ if (n) { d = $NF - last; s += d; if (!min || d < min) min = d } n++; last = $NF }
      END { if (n > 1) printf "guest: %s: %d scans %.1f ms apart on average, %d at least\n", what, n, s / (n - 1), min }'
  }
  awk '$2 == "at" { t = $3 } $1 == "R" { print t }' /tmp/r.period | period panelio
  awk '$1 == "E" && $2 == 0 { print $5 }' /tmp/e.period | period orvokbd
  # A scan never comes early, so the hold bounds the count from above (read
  # off a clock of hundredths: 20 ms to spare). A guest the host starves may
  # see its timers late and bunched, so from below only "some" is asked.
  most=$(((hold + 20) / 100))
  [ "$held" -ge 1 ] && [ "$held" -le $most ] || why="$why $held held records in $hold ms (wanted 1 to $most);"
  most=$(((hold + 20) / 200 + 1))
  [ "$presses" -ge 1 ] && [ "$presses" -le $most ] || why="$why $presses presses in $hold ms (wanted 1 to $most);"
  check_events /tmp/e.period $input
}

# The modifier marks what the other keys queue while it is down.
scenario_modifier() {
  idle
  start_records /tmp/r.mod
  key_row power; key_down $block $line
  waitfor "[ \$(count '^R 1 128$' /tmp/r.mod) -ge 1 ]"
  key_row left; key_down $block $line
  waitfor "[ \$(count '^R 2 129$' /tmp/r.mod) -ge 1 ]"
  key_up $block $line
  waitfor "[ \$(count '^R 3 129$' /tmp/r.mod) -ge 1 ]"
  key_row power; key_up $block $line
  waitfor "[ \$(count '^R 3 128$' /tmp/r.mod) -ge 1 ]"
  stop $rpid
  awk '/^#/ { next } { l[++n] = $0 }
       END { if (n < 5 || l[1] != "R 1 128" || l[2] != "R 1 129") exit 1
             for (i = 3; i < n - 1; i++) if (l[i] != "R 2 129") exit 1
             exit !(l[n - 1] == "R 3 129" && l[n] == "R 3 128") }' /tmp/r.mod ||
    why="$why records are $(tr '\n' ',' </tmp/r.mod);"
}

scenario_host_power() {
  wr $GPIO2_OUTPUT 0
  for tool in hostpoweron hostpoweroff hostpoweron hostpoweron hostpoweroff; do
    $tool extra arguments
    rc=$?
    out=$(rd $GPIO2_OUTPUT)
    echo "guest: \$ $tool; exit status $rc; GPIO2 output register $out"
    expect "$tool status" $rc 0
    if [ $tool = hostpoweron ]; then expect "$tool" $out 0x01000100; else expect "$tool" $out 0x01000000; fi
  done
}

# Outputs as a command left them, given the presets of preset_outputs:
# LED0 by which of the set/clear registers got the line, the latches by
# their bit 1 (low = lit), host power by the GPIO2 output word.
preset_outputs() {
  wr $SYS_OUTPUTSET 0; wr $SYS_OUTPUTCLR 0; wr $GPIO2_OUTPUT 0
  for l in "$LATCH_LED1 $2" "$LATCH_LED2 $3"; do
    set -- $l
    case $2 in 1) wr $1 0xFF 8 ;; 0) wr $1 0x00 8 ;; *) wr $1 0x5A 8 ;; esac
  done
}
expect_outputs() {
  what=$1 led1=$3 led2=$4 host=$5
  case $2 in
  1) expect "$what led0 set" "$(rd $SYS_OUTPUTSET)" $LED0_LINE; expect "$what led0 clear" "$(rd $SYS_OUTPUTCLR)" 0 ;;
  0) expect "$what led0 set" "$(rd $SYS_OUTPUTSET)" 0; expect "$what led0 clear" "$(rd $SYS_OUTPUTCLR)" $LED0_LINE ;;
  *) expect "$what led0 set" "$(rd $SYS_OUTPUTSET)" 0; expect "$what led0 clear" "$(rd $SYS_OUTPUTCLR)" 0 ;;
  esac
  for l in "led1 $LATCH_LED1 $led1" "led2 $LATCH_LED2 $led2"; do
    set -- $l
    case $3 in 1) want=0xFD ;; 0) want=0x02 ;; *) want=0x5A ;; esac
    expect "$what $1 latch" "$(rd $2 8)" $want
  done
  case $host in 1) want=0x01000100 ;; 0) want=0x01000000 ;; *) want=0 ;; esac
  expect "$what host power" "$(rd $GPIO2_OUTPUT)" $want
}

scenario_commands() {
  grep -v '^#' /etc/orvo/commands.txt | while read -r cmd led0 led1 led2 host; do
    preset_outputs "$led0" "$led1" "$led2"
    # Several bytes: only the first is a command.
    printf "\\$(printf %o $cmd)\\377\\377" >/dev/panelio
    expect_outputs "command $cmd" "$led0" "$led1" "$led2" "$host"
    [ -z "$why" ] || { echo "$why" >/tmp/commands.why; break; }
  done
  [ ! -f /tmp/commands.why ] || why=$(cat /tmp/commands.why)
}

# The library's mirror and the device agree.
scenario_kh_leds() {
  preset_outputs 1 - 1
  out=$(khclient 5 1)
  echo "guest: \$ khclient 5 1: $out"
  expect "KHSetLedStatus(5, 1)" "$out" "K 5 1 0 5 0"
  expect_outputs "KHSetLedStatus(5, 1)" 1 - 1 -
  preset_outputs 0 0 0
  out=$(khclient 7 0 8 1)
  expect "KHSetLedStatus(7, 0), (8, 1)" "$(echo $out)" "K 7 0 0 0 0 K 8 1 0 0 1"
  expect_outputs "KHSetLedStatus(7, 0), (8, 1)" 0 0 0 1
}

# Two readers share one queue while keys change: every press and release
# reaches exactly one of them.
scenario_two_readers() {
  idle
  orvoread records >/tmp/a & a=$!
  orvoread records >/tmp/b & b=$!
  opened /tmp/a
  opened /tmp/b
  rounds=5
  i=1
  while [ $i -le $rounds ]; do
    for key in left up enter; do
      key_row $key
      key_down $block $line
      waitfor "[ \$(cat /tmp/a /tmp/b | grep -c '^R 1 $record\$') -ge $i ]"
      key_up $block $line
      waitfor "[ \$(cat /tmp/a /tmp/b | grep -c '^R 3 $record\$') -ge $i ]"
    done
    i=$((i + 1))
  done
  stop $a $b
  for key in left up enter; do
    key_row $key
    expect "$key presses" "$(cat /tmp/a /tmp/b | grep -c "^R 1 $record\$")" $rounds
    expect "$key releases" "$(cat /tmp/a /tmp/b | grep -c "^R 3 $record\$")" $rounds
  done
  echo "guest: two readers took $(grep -c '^R' /tmp/a) and $(grep -c '^R' /tmp/b) records"
}

# A reader stalled inside its copy: with a press and a held record of key
# left queued, "orvoread stall" reads one record into a page whose first
# touch waits for SIGUSR1. The shell keeps the device open meanwhile, so the
# queue lives on between readers; orvokbd's events show when panelio's scan
# has queued both records.
queue_left() {
  idle
  exec 3</dev/panelio
  start_events /tmp/e.left
  key_row left; key_down $block $line
  waitfor "[ \$(count '^E 1 $input 0' /tmp/e.left) -ge 1 ]"
  stop $epid
  # orvokbd may have seen the press up to a scan before panelio: panelio's
  # next scan is due within one period of the press, and on one CPU timers
  # expire in order, so a sleep of two periods ends after it.
  sleep 0.2
}
stall_read() {
  orvoread stall >/tmp/s & spid=$!
  waitfor "grep -q '^# stalled' /tmp/s"
}
# Let the key go and take the rest of the queue.
finish_left() {
  key_up $block $line
  waitfor "[ \$(count '^R 3 ' $1) -ge 1 ]"
  stop $rpid
  exec 3<&-
}

# Another reader polling meanwhile gets the records after the stalled
# one's, never that one again.
scenario_stalled_reader() {
  queue_left
  orvoread records wait >/tmp/d & rpid=$!
  opened /tmp/d
  stall_read
  kill -USR1 $rpid
  # A reader that took the record under the stalled copy would have its
  # own copy of the press by now.
  sleep 0.3
  kill -USR1 $spid
  wait $spid
  finish_left /tmp/d
  expect "stalled reader" "$(grep '^R' /tmp/s)" "R 1 1"
  awk '/^#/ { next } { l[++n] = $0 }
       END { if (n < 2 || l[1] != "R 2 1" || l[n] != "R 3 1") exit 1
             for (i = 2; i < n; i++) if (l[i] != "R 2 1") exit 1 }' /tmp/d ||
    why="$why the other reader got $(tr '\n' ',' </tmp/d);"
}

# While a reader is stalled inside its copy nothing else waits for it: the
# host-power tool, a file closing, another reader that has the device open
# and a new one all finish at once. Each is given 20 s of guest time (it
# needs microseconds), so a hang fails here rather than stalling the run; a
# close that hangs also shows as a hung task, which dmesg_clean counts.
# Every record still reaches one reader only.
scenario_during_stall() {
  queue_left
  rm -f /tmp/go /tmp/c
  mkfifo /tmp/go
  sh -c 'exec 4</dev/panelio; echo open; read -r _ </tmp/go; exec 4<&-; echo closed' >/tmp/c & cpid=$!
  waitfor "grep -q '^open' /tmp/c"
  orvoread once wait >/tmp/o & opid=$!
  opened /tmp/o
  stall_read
  wr $GPIO2_OUTPUT 0
  timeout 20 hostpoweron
  expect "hostpoweron status" $? 0
  expect "hostpoweron" "$(rd $GPIO2_OUTPUT)" 0x01000100
  echo >/tmp/go
  within 20 "grep -q '^closed' /tmp/c"
  kill -USR1 $opid
  within 20 "grep -q '^# read' /tmp/o"
  timeout 20 orvoread once >/tmp/n
  expect "new reader" "$(grep -c '^# read [0-9]' /tmp/n)" 1
  # Whatever hung above goes on once the copy does.
  kill -USR1 $spid
  wait $spid $cpid $opid
  start_records /tmp/d
  finish_left /tmp/d
  for f in /tmp/o /tmp/n /tmp/d; do echo "guest: $f: $(grep -v '^# open' $f | tr '\n' ' ')"; done
  expect "stalled reader" "$(grep '^R' /tmp/s)" "R 1 1"
  expect "presses" "$(cat /tmp/s /tmp/o /tmp/n /tmp/d | grep -c '^R 1 1$')" 1
  expect "releases" "$(cat /tmp/s /tmp/o /tmp/n /tmp/d | grep -c '^R 3 1$')" 1
}

# A reader killed inside its copy has taken nothing: the next one gets the
# whole queue, press first.
scenario_killed_reader() {
  queue_left
  stall_read
  kill -KILL $spid
  wait $spid
  start_records /tmp/k
  finish_left /tmp/k
  check_records /tmp/k 1 0
}

# A read whose buffer ends after one record delivers that one and leaves
# the next queued.
scenario_fault_read() {
  queue_left
  out=$(orvoread fault)
  key_up $block $line
  exec 3<&-
  expect "fault read" "$(echo $out)" "F 1 1 1 R 2 1"
}

scenario_busy_unload() {
  exec 3</dev/panelio
  if rmmod panelio 2>/dev/null; then why="$why panelio unloaded while open;"; fi
  expect "panelio loaded while open" "$(grep -c '^panelio ' /proc/modules)" 1
  exec 3<&-
  unload panelio
  # The input core lets a driver go while its device is open; the reader
  # then sees the device vanish.
  start_events /tmp/e.gone
  unload orvokbd
  wait $epid
  expect "modules left" "$(grep -c -e panelio -e orvokbd /proc/modules)" 0
}

bad_lines='[Ww]arn|WARN|Oops|BUG|lockdep|scheduling while atomic|Call Trace|Unable to handle|stall|soft lockup|hung_task|blocked for more than|corruption|Poison overwritten'
scenario_dmesg_clean() {
  dmesg >/tmp/dmesg
  if grep -E "$bad_lines" /tmp/dmesg >/tmp/bad; then
    # The first reports with what follows them, the call traces.
    grep -E -A 12 "$bad_lines" /tmp/dmesg | head -n 60 | sed 's/^/guest: dmesg: /'
    why=" dmesg has $(grep -c . /tmp/bad) bad lines;"
  fi
}

# The run on two CPUs (kernel-run.sh --smp). QEMU hands CPU 0 hardly any of
# its own timer interrupts (the counts below show it), so anything there
# that sleeps on a timer sleeps for seconds: the scripts run on CPU 1, and
# what runs on CPU 0 needs no timer.
scenario_two_cpus() {
  expect "CPUs" "$(grep -c '^processor' /proc/cpuinfo)" 2
  grep -E 'CPU|timer' /proc/interrupts | sed 's/^/guest: /'
}

# Both CPUs at once, for CHURN_SECONDS: openers on each make and free the
# block while its scan runs (on the CPU of the open that made it; one on
# CPU 0 opens and closes without a pause), a reader holds the device for up
# to 2 s at a time, the key lines keep changing, and orvokbd is loaded from
# CPU 1, where its scans then run, and unloaded from CPU 0 while they do,
# with a reader on its event device each time. Judged on what the programs
# got: every open, read, write, close, load and unload works, every record
# and event is one a scan can make, and records came.
CHURN_SECONDS=20
scenario_churn() {
  echo "orvo: churn" >/dev/kmsg
  idle
  load panelio
  rm -f /tmp/churn.end
  (
    while [ ! -e /tmp/churn.end ]; do
      for key in left up power enter; do
        key_row $key; key_down $block $line; sleep 0.15; key_up $block $line
      done
    done
  ) &
  kpid=$!
  (
    n=0
    while [ ! -e /tmp/churn.end ]; do
      insmod /lib/modules/orvokbd.ko regwin=$W || echo "load $n failed"
      orvoread events >/tmp/ev.$n 2>/dev/null &
      sleep 0.3
      taskset 1 rmmod orvokbd || echo "unload $n failed"
      wait $!
      n=$((n + 1))
    done
    echo "$n loads"
  ) >/tmp/kbd 2>&1 &
  lpid=$!
  taskset 1 orvoread churn $CHURN_SECONDS 1 tight >/tmp/c.1 2>&1 & c1=$!
  orvoread churn $CHURN_SECONDS 2 short >/tmp/c.2 2>&1 & c2=$!
  orvoread churn $CHURN_SECONDS 3 hold >/tmp/c.3 2>&1 & c3=$!
  # A churner that dies of a signal leaves no line of its own: its status
  # (128 + the signal) and the kernel's word on killing it say why.
  for p in $c1 $c2 $c3; do
    wait $p
    st=$?
    [ $st -eq 0 ] || why="$why churn $p exited $st;"
  done
  touch /tmp/churn.end
  wait $kpid $lpid
  for f in /tmp/c.1 /tmp/c.2 /tmp/c.3 /tmp/kbd; do sed "s|^|guest: $f: |" $f; done
  dmesg | grep -E 'Out of memory|Killed process|segfault' | sed 's/^/guest: kernel: /'
  expect "orvokbd loads and unloads" "$(grep -c failed /tmp/kbd)" 0
  expect "records came" "$(cat /tmp/c.* | awk '$2 == "churn" { n += $5 } END { print (n > 0) }')" 1
  # Keys pressed and released, syncs; the input core adds a sync of value 1
  # after the releases it makes at unload, and evdev a SYN_DROPPED when a
  # reader falls behind.
  cat /tmp/ev.* | awk '$1 == "E" && !($2 == 0 && ($3 == 0 && $4 <= 1 || $3 == 3 && $4 == 0) ||
                                     $2 == 1 && $4 <= 1 && index(" 103 108 105 106 28 57 15 116 ", " " $3 " "))' >/tmp/ev.bad
  expect "events" "$(tr '\n' ',' </tmp/ev.bad)" ""
  unload panelio
  expect "window after unload" "$(claims)" 0
}

# Emulated CPUs that starve each other make the kernel report stalls of its
# own, which say nothing about the modules: a message counts here when it
# names a frame of a module, or tells of a freed page written to.
scenario_module_frames() {
  kill $kmsg_cat
  wait $kmsg_grep
  awk 'seen; /orvo: churn$/ { seen = 1 }' /tmp/kmsg >/tmp/churn.kmsg
  if grep -E '\[(panelio|orvokbd)\]|corruption|Poison overwritten' /tmp/churn.kmsg >/tmp/bad; then
    sed 's/^/guest: kmsg: /' /tmp/bad | head -n 60
    why=" the kernel's log names the modules in $(grep -c . /tmp/bad) lines;"
  fi
  grep -E "$bad_lines" /tmp/churn.kmsg | sed 's/^/guest: not judged: /' | head -n 20
}

# What the boot logged is the kernel's own business: shown, not judged.
dmesg -c >/tmp/boot.dmesg
grep -E "$bad_lines" /tmp/boot.dmesg | sed 's/^/guest: boot dmesg: /'
insmod /lib/modules/evdev.ko || echo "guest: no evdev"
for s in $SCENARIOS; do run $s scenario_$s; done
echo "@@ END"
poweroff -f
