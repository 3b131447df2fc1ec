# bash completion for mox: its commands, their options, and the perch ids of
# the commands that name a perch. Source it, or install it as
# share/bash-completion/completions/mox.

# Prints the perch ids that `mox list` reports, one per line. Prints nothing
# when the home has no moxery yet: `mox list` would create the home, which a
# Tab press should not do. The home is found as mox finds it outside Windows.
_mox_perch_ids() {
  local home
  if [[ -n ${JARN_HOME-} ]]; then home=$JARN_HOME
  elif [[ -n ${XDG_DATA_HOME-} ]]; then home=$XDG_DATA_HOME/jarn
  elif [[ -n ${HOME-} ]]; then home=$HOME/.local/share/jarn
  else return 0
  fi
  [[ -d $home/moxery ]] || return 0
  local json
  json=$(command mox list --psyches --json 2>/dev/null) || return 0
  # Perch names come from other processes. An id that JSON had to escape (a
  # quote, a backslash, a control character) is left out, not decoded.
  local pattern='"id":"([^"\\]*)"'
  while [[ $json =~ $pattern ]]; do
    printf '%s\n' "${BASH_REMATCH[1]}"
    json=${json#*"${BASH_REMATCH[0]}"}
  done
}

# Adds the perch ids that start with `cur`, quoted for the command line. The
# ids are compared as text and never pass through compgen -W, which would
# expand them.
_mox_add_perch_ids() {
  local cur=$1 id quoted
  while IFS= read -r id; do
    [[ $id == "$cur"* ]] || continue
    printf -v quoted '%q' "$id"
    COMPREPLY+=("$quoted")
  done < <(_mox_perch_ids)
}

# Adds the words of the list `words` that start with `cur`.
_mox_add_words() {
  local cur=$1 words=$2 word
  for word in $words; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
}

_mox() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # The command is the first word that is not an option; count the
  # positional words after it, skipping the values of options that take one.
  local command="" positionals=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ $word == -* ]] || command=$word
      continue
    fi
    case $word in
      --from | --reply-to | --address | --count | --id | --wait | --pid | --project | --roster-ttl) i=$((i + 1)) ;;
      -*) ;;
      *) positionals=$((positionals + 1)) ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      _mox_add_words "$cur" '--help --version'
    else
      _mox_add_words "$cur" 'join leave send recv listen sent thread whoami list stop doctor mcp hook install uninstall relay'
    fi
    return 0
  fi

  case $prev in
    --from | --id) _mox_add_perch_ids "$cur"; return 0 ;;
    --reply-to | --address | --count | --wait | --pid | --roster-ttl) return 0 ;;
    --project) COMPREPLY=($(compgen -d -- "$cur")); return 0 ;;
  esac

  local options
  case $command in
    join) options='--pid --json' ;;
    leave) options='--json' ;;
    send) options='--from --reply-to --json --queue-anyway' ;;
    recv) options='--wait --peek --all --json' ;;
    listen) options='--address --count --json' ;;
    sent) options='--count --json' ;;
    thread) options='--json' ;;
    whoami) options='--json' ;;
    list) options='--online --live --psyches --machines --json' ;;
    stop) options='--all --json' ;;
    doctor) options='--fix --json' ;;
    mcp) options='--id' ;;
    hook) options='--hold-for-mail --limit' ;;
    install | uninstall) options='--project --user --print' ;;
    relay) options='--once --roster-ttl' ;;
    *) return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    _mox_add_words "$cur" "$options --help"
    return 0
  fi
  case $command in
    join | leave | send | recv | listen | sent | stop) ((positionals == 0)) && _mox_add_perch_ids "$cur" ;;
    hook) ((positionals == 0)) && _mox_add_words "$cur" 'session-start prompt post-tool stop session-end wait' ;;
    install | uninstall) ((positionals == 0)) && _mox_add_words "$cur" 'claude-code codex gemini' ;;
  esac
  return 0
}

complete -F _mox mox
