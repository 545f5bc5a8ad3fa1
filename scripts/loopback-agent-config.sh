# Sourced by the scripts that run two agents on loopback.
# write_loopback_config FILE DEVICE STORAGE PORT OTHER_PORT SECRET FOLDER [EXTRA [ADDRESS OTHER_ADDRESS]]
# writes an agent configuration that listens on 127.0.0.1:PORT only, shares
# FOLDER with SECRET and knows its peer at 127.0.0.1:OTHER_PORT (ADDRESS and
# OTHER_ADDRESS in place of 127.0.0.1 when given; OTHER_PORT may list the
# ports of several peers, separated by spaces); LAN search,
# trackers, relays and port mapping are off. Without a management console
# there are no console key tokens, so the folder secret's own key exchange
# is allowed. EXTRA, when given, is more top-level members, each with a
# trailing comma.
write_loopback_config() {
  local file=$1 device=$2 storage=$3 port=$4 other=$5 secret=$6 folder=$7 extra=${8:-}
  local address=${9:-127.0.0.1} other_address=${10:-127.0.0.1} hosts="" p
  for p in $other; do hosts+="${hosts:+, }\"$other_address:$p\""; done
  (umask 077 && cat >"$file" <<JSON
{ $extra
  "device_name": "$device",
  "use_gui": false,
  "storage_path": "$storage",
  "listening_port": $port,
  "use_upnp": false,
  "bind_interface": "$address",
  "use_only_bind_interface": true,
  "net.tls.require_mc_tokens": false,
  "management_server": {"host": "127.0.0.1:1"},
  "shared_folders": [
    {"secret": "$secret", "dir": "$folder", "use_relay_server": false, "use_tracker": false,
     "search_lan": false, "known_hosts": [$hosts]}
  ]
}
JSON
  )
}
