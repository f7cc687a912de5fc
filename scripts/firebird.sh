#!/usr/bin/env bash
# Starts and stops a private Firebird 3 server for the tests.
#
# The server runs from its own configuration folder (FIREBIRD=<folder>) with its own security
# database, lock folder and TCP port on 127.0.0.1, so it never touches the machine's Firebird
# installation, needs no systemd, and several runs can have one each at the same time. On root
# it runs as the firebird user; otherwise as the calling user.
#
# Sourced (scripts/run-tests.sh): firebird_start starts a server unless NUVSEC_TEST_FB_HOST
# already names one, and exports what the tests read:
#   NUVSEC_TEST_FB_HOST, NUVSEC_TEST_FB_PORT  the server's address
#   ISC_USER, ISC_PASSWORD                    SYSDBA and the password of this server
#   NUVSEC_TEST_FB_DIR                        a folder the server can create databases in
# firebird_stop stops only the server that firebird_start started and removes its folder.
#
# Run directly: firebird.sh start | stop | env | status
#   start  starts a server and records it in a state file (NUVSEC_FB_STATE, default
#          ${TMPDIR:-/tmp}/nuvsec-firebird-<uid>.env); prints the export lines
#   env    prints the export lines of the recorded server (eval "$(scripts/firebird.sh env)")
#   stop   stops the recorded server
#   status exit 0 when the recorded server accepts connections

# shellcheck source=scripts/ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

_fb_root_dir=/usr/lib/x86_64-linux-gnu/firebird/3.0
_fb_server=/usr/sbin/firebird
_fb_test_password=nuvsec-test
_fb_started_pid=
_fb_started_dir=

_fb_log() { echo "firebird.sh: $*" >&2; }

# The Firebird root of this machine (configuration, plugins and messages of the installed server).
_fb_find_root() {
  local d
  for d in "$_fb_root_dir" /usr/lib/*/firebird/3.0 /opt/firebird; do
    if [[ -e "$d/plugins" && -e "$d/firebird.msg" ]]; then
      _fb_root_dir=$d
      return 0
    fi
  done
  _fb_log "no Firebird 3 server installation found (run scripts/install-deps.sh)"
  return 1
}

# True when something accepts TCP connections on 127.0.0.1:$1.
_fb_port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port that nothing listens on, from a range away from the usual service ports.
_fb_pick_port() {
  free_tcp_port 30500 || { _fb_log "no free TCP port found"; return 1; }
}

# Writes the private configuration folder $1 for port $2.
_fb_write_config() {
  local dir=$1 port=$2 f
  for f in plugins intl lib UDF firebird.msg plugins.conf fbtrace.conf; do
    [[ -e "$_fb_root_dir/$f" ]] && ln -sfn "$_fb_root_dir/$f" "$dir/$f"
  done
  cat >"$dir/firebird.conf" <<EOF
# Private test server written by scripts/firebird.sh.
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/security3.fdb
DatabaseAccess = Full
UdfAccess = None
ServerMode = Super
EOF
  : >"$dir/databases.conf"
}

# Creates the security database of folder $1 with SYSDBA and the test password, in embedded
# mode (no server is running on it yet).
_fb_create_security_db() {
  local dir=$1
  cat >"$dir/security.sql" <<EOF
CREATE DATABASE '$dir/security3.fdb';
CREATE USER SYSDBA PASSWORD '$_fb_test_password' USING PLUGIN Srp;
COMMIT;
EOF
  if ! FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/tmp" \
      isql-fb -q -user SYSDBA -i "$dir/security.sql" >"$dir/security.log" 2>&1; then
    _fb_log "creating the security database failed:"
    cat "$dir/security.log" >&2
    return 1
  fi
}

# Starts the server of folder $1 in the background; prints its pid.
_fb_spawn() {
  local dir=$1
  local -a run=()
  if [[ $(id -u) -eq 0 ]]; then
    # The Debian package's run directory; the server's guard files live there.
    install -d -m 0770 -o firebird -g firebird /run/firebird3.0
    chown -R firebird:firebird "$dir/lock" "$dir/tmp" "$dir/security3.fdb"
    run=(setpriv --reuid=firebird --regid=firebird --init-groups)
  fi
  (
    cd / || exit 1
    export FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/tmp"
    exec "${run[@]}" "$_fb_server" </dev/null >"$dir/server.log" 2>&1
  ) &
  echo $!
}

# Waits up to 30 s until the server of pid $1 accepts connections on port $2.
_fb_wait_ready() {
  local pid=$1 port=$2 i
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    if _fb_port_open "$port"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Checks that the server at host $1 port $2 accepts the exported credentials.
_fb_check_login() {
  fbsvcmgr "$1/$2:service_mgr" -user "$ISC_USER" -password "$ISC_PASSWORD" \
    info_server_version >/dev/null 2>&1
}

_fb_stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  _fb_log "server $pid did not stop within 15 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
}

firebird_start() {
  if [[ -n "${NUVSEC_TEST_FB_HOST:-}" ]]; then
    # A server named by the caller: use it as it is, and never stop it.
    export NUVSEC_TEST_FB_PORT=${NUVSEC_TEST_FB_PORT:-3050}
    export ISC_USER=${ISC_USER:-SYSDBA}
    if ! _fb_check_login "$NUVSEC_TEST_FB_HOST" "$NUVSEC_TEST_FB_PORT"; then
      _fb_log "the server $NUVSEC_TEST_FB_HOST/$NUVSEC_TEST_FB_PORT does not accept ISC_USER/ISC_PASSWORD"
      return 1
    fi
    _fb_log "using the server at $NUVSEC_TEST_FB_HOST/$NUVSEC_TEST_FB_PORT"
    return 0
  fi
  _fb_find_root || return 1
  if [[ ! -x "$_fb_server" ]]; then
    _fb_log "$_fb_server is missing (package firebird3.0-server)"
    return 1
  fi

  local dir attempt port pid
  dir=$(mktemp -d "${TMPDIR:-/tmp}/nuvsec-fb.XXXXXX") || return 1
  # The server (firebird user) must reach the folder and create databases in data/.
  chmod 0755 "$dir"
  mkdir -p "$dir/lock" "$dir/tmp" "$dir/data"
  chmod 0777 "$dir/data"
  # The configuration must name the private security database before anything is created,
  # or the embedded engine would work on the machine's own one.
  port=$(_fb_pick_port) || { rm -rf "$dir"; return 1; }
  _fb_write_config "$dir" "$port"
  _fb_create_security_db "$dir" || { rm -rf "$dir"; return 1; }

  for attempt in 1 2 3 4 5; do
    if ((attempt > 1)); then
      port=$(_fb_pick_port) || break
      _fb_write_config "$dir" "$port"
    fi
    pid=$(_fb_spawn "$dir")
    if _fb_wait_ready "$pid" "$port"; then
      _fb_started_pid=$pid
      _fb_started_dir=$dir
      echo "$pid" >"$dir/server.pid"
      export NUVSEC_TEST_FB_HOST=127.0.0.1
      export NUVSEC_TEST_FB_PORT=$port
      export NUVSEC_TEST_FB_DIR=$dir/data
      export ISC_USER=SYSDBA
      export ISC_PASSWORD=$_fb_test_password
      if ! _fb_check_login "$NUVSEC_TEST_FB_HOST" "$port"; then
        _fb_log "the server on port $port does not accept the test login"
        firebird_stop
        return 1
      fi
      _fb_log "Firebird server $pid listens on 127.0.0.1:$port (folder $dir)"
      return 0
    fi
    _fb_log "server start on port $port failed (attempt $attempt):"
    cat "$dir/server.log" >&2 || true
    _fb_stop_pid "$pid"
  done
  rm -rf "$dir"
  _fb_log "could not start a Firebird server"
  return 1
}

firebird_stop() {
  if [[ -n "$_fb_started_pid" ]]; then
    _fb_stop_pid "$_fb_started_pid"
    _fb_started_pid=
  fi
  if [[ -n "$_fb_started_dir" && -d "$_fb_started_dir" ]]; then
    rm -rf "$_fb_started_dir"
    _fb_started_dir=
  fi
  return 0
}

_fb_state_file() {
  echo "${NUVSEC_FB_STATE:-${TMPDIR:-/tmp}/nuvsec-firebird-$(id -u).env}"
}

_fb_print_env() {
  printf 'export NUVSEC_TEST_FB_HOST=%q NUVSEC_TEST_FB_PORT=%q NUVSEC_TEST_FB_DIR=%q\n' \
    "$NUVSEC_TEST_FB_HOST" "$NUVSEC_TEST_FB_PORT" "${NUVSEC_TEST_FB_DIR:-}"
  printf 'export ISC_USER=%q ISC_PASSWORD=%q\n' "$ISC_USER" "$ISC_PASSWORD"
}

_fb_main() {
  local state
  state=$(_fb_state_file)
  case "${1:-}" in
    start)
      if [[ -f "$state" ]]; then
        # shellcheck source=/dev/null
        source "$state"
        if [[ -n "${_fb_started_pid:-}" ]] && kill -0 "$_fb_started_pid" 2>/dev/null; then
          _fb_log "already running (pid $_fb_started_pid)"
          _fb_print_env
          return 0
        fi
        rm -f "$state"
        unset NUVSEC_TEST_FB_HOST
      fi
      firebird_start || return 1
      {
        _fb_print_env
        printf '_fb_started_pid=%q\n_fb_started_dir=%q\n' "$_fb_started_pid" "$_fb_started_dir"
      } >"$state"
      _fb_print_env
      ;;
    stop)
      if [[ ! -f "$state" ]]; then
        _fb_log "no server recorded in $state"
        return 0
      fi
      # shellcheck source=/dev/null
      source "$state"
      firebird_stop
      rm -f "$state"
      ;;
    env)
      if [[ ! -f "$state" ]]; then
        _fb_log "no server recorded in $state; run: $0 start"
        return 1
      fi
      grep '^export ' "$state"
      ;;
    status)
      [[ -f "$state" ]] || return 1
      # shellcheck source=/dev/null
      source "$state"
      _fb_check_login "$NUVSEC_TEST_FB_HOST" "$NUVSEC_TEST_FB_PORT"
      ;;
    -h | --help | help)
      sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
      ;;
    *)
      echo "usage: $0 start|stop|env|status" >&2
      return 2
      ;;
  esac
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  _fb_main "$@"
fi
