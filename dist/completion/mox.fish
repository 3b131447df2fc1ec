# fish completion for mox: its commands, their options, and the perch ids of
# the commands that name a perch. Install it as
# share/fish/vendor_completions.d/mox.fish.

# Prints the perch ids that `mox list` reports, one per line. Prints nothing
# when the home has no moxery yet: `mox list` would create the home, which a
# Tab press should not do. The home is found as mox finds it outside Windows.
function __mox_perch_ids
    set -l home
    if test -n "$JARN_HOME"
        set home $JARN_HOME
    else if test -n "$XDG_DATA_HOME"
        set home $XDG_DATA_HOME/jarn
    else if test -n "$HOME"
        set home $HOME/.local/share/jarn
    else
        return 0
    end
    test -d "$home/moxery"; or return 0
    # Perch names come from other processes. An id that JSON had to escape (a
    # quote, a backslash, a control character) is left out, not decoded; fish
    # quotes the others when it inserts them.
    command mox list --psyches --json 2>/dev/null | string match -rag '"id":"([^"\\\\]*)"'
end

# True when the command line so far is `mox COMMAND` for one of the given
# commands, with no positional word after it yet: the next word is a perch id.
function __mox_wants_perch
    set -l words (commandline -opc)
    set -e words[1]
    set -l command
    set -l skip 0
    for word in $words
        if test $skip -eq 1
            set skip 0
        else if test -z "$command"
            string match -q -- '-*' $word; or set command $word
        else if contains -- $word --from --address --count --id --wait --pid --project --roster-ttl
            set skip 1
        else if not string match -q -- '-*' $word
            return 1
        end
    end
    contains -- "$command" $argv
end

set -l commands join leave send recv listen sent thread whoami list stop doctor mcp hook install uninstall relay
complete -c mox -f
complete -c mox -s h -l help -d 'Print help and exit'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version and exit'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a join -d 'Make or take a perch for the running agent'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a leave -d 'Give a perch up'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a send -d 'Send a message to a perch'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a recv -d 'Print the pending messages of a perch'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a listen -d 'Listen as a perch on a loopback TCP address'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a sent -d 'List the messages a perch sent and what became of each'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a thread -d 'Print the conversation a message belongs to'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a whoami -d "Print the calling agent's perch id"
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the perches'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a stop -d 'Stop a perch, or all of them'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check the home and repair what is stale'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a mcp -d 'Serve the messaging tools over MCP'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a hook -d "Run as one of Claude Code's session hooks"
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a install -d 'Wire mox into an agent host'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a uninstall -d 'Take mox out of an agent host'
complete -c mox -n "not __fish_seen_subcommand_from $commands" -a relay -d 'Carry messages between machines over NATS'

complete -c mox -n '__mox_wants_perch join leave send recv listen sent stop' -a '(__mox_perch_ids)' -d 'Perch'
complete -c mox -n '__fish_seen_subcommand_from send' -l from -x -a '(__mox_perch_ids)' -d "The sender's perch id"
complete -c mox -n '__fish_seen_subcommand_from send' -l reply-to -x -d 'The id of the message this one answers'
complete -c mox -n '__fish_seen_subcommand_from send' -l queue-anyway -d 'Queue for a machine that no relay serves now'
complete -c mox -n '__fish_seen_subcommand_from join' -l pid -x -d "The agent's process id"
complete -c mox -n '__fish_seen_subcommand_from recv' -l wait -x -d 'Wait up to this many seconds for a message'
complete -c mox -n '__fish_seen_subcommand_from recv' -l peek -d 'Leave the messages pending'
complete -c mox -n '__fish_seen_subcommand_from recv' -l all -d 'Also the messages shown before that the spool keeps'
complete -c mox -n '__fish_seen_subcommand_from sent' -l count -x -d 'How many of the newest messages'
complete -c mox -n '__fish_seen_subcommand_from listen' -l address -x -d 'Loopback address and port to bind'
complete -c mox -n '__fish_seen_subcommand_from listen' -l count -x -d 'Stop after this many messages'
complete -c mox -n '__fish_seen_subcommand_from list' -l online -d 'Only the perches that are online'
complete -c mox -n '__fish_seen_subcommand_from list' -l live -d 'Only the perches whose record says live'
complete -c mox -n '__fish_seen_subcommand_from list' -l psyches -d 'Include psyche perches'
complete -c mox -n '__fish_seen_subcommand_from list' -l machines -d "List the machines on the relay's roster"
complete -c mox -n '__fish_seen_subcommand_from stop' -l all -d 'Stop every perch'
complete -c mox -n '__fish_seen_subcommand_from doctor' -l fix -d 'Repair what is found stale'
complete -c mox -n '__fish_seen_subcommand_from hook' -a 'session-start prompt post-tool stop session-end wait' -d 'Event'
complete -c mox -n '__fish_seen_subcommand_from hook' -l hold-for-mail -d 'Stop: keep the turn going while messages wait'
complete -c mox -n '__fish_seen_subcommand_from hook' -l limit -x -d 'Wait: the longest wait for mail, in seconds'
complete -c mox -n '__fish_seen_subcommand_from install uninstall' -a 'claude-code codex gemini' -d 'Agent host'
complete -c mox -n '__fish_seen_subcommand_from install uninstall' -l project -x -a '(__fish_complete_directories)' -d 'The project whose settings to change'
complete -c mox -n '__fish_seen_subcommand_from install uninstall' -l user -d "Change the user's settings"
complete -c mox -n '__fish_seen_subcommand_from install uninstall' -l print -d 'Show the files as they would be; write nothing'
complete -c mox -n '__fish_seen_subcommand_from mcp' -l id -x -a '(__mox_perch_ids)' -d 'The perch to act for'
complete -c mox -n '__fish_seen_subcommand_from relay' -l once -d 'Take the messages waiting now and exit'
complete -c mox -n '__fish_seen_subcommand_from relay' -l roster-ttl -x -d 'Seconds a machine stays on the roster'
complete -c mox -n "__fish_seen_subcommand_from join leave send recv listen sent thread whoami list stop doctor" -l json -d 'Print the result as JSON'
