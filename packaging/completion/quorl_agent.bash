# bash completion for quorl_agent

# The collector URI schemes, or the libvirt URIs most hosts use.
_quorl_agent_words() {
  COMPREPLY=($(compgen -W "$1" -- "$cur"))
  # The current word was split at ":" by readline; offer only what follows it.
  __ltrim_colon_completions "$cur"
}

_quorl_agent() {
  local cur prev words cword
  # "=" and ":" stay inside the word, so that --tlscfg=FILE and URIs are seen whole.
  _init_completion -n =: || return
  local config_ext='@(json|yaml|yml|toml|ini|conf|xml)'
  local server_uris='tcp:// tcp4:// tcp6://'
  local libvirt_uris='qemu:///system qemu:///session test:///default'

  case $prev in
    -c | --tlscfg)
      _filedir "$config_ext"
      return
      ;;
    -u | --uri)
      _quorl_agent_words "$server_uris"
      compopt -o nospace
      return
      ;;
  esac

  # -n and -l take only an attached value: "--name=VALUE" (or -nVALUE).
  case $cur in
    --tlscfg=*)
      cur=${cur#*=}
      _filedir "$config_ext"
      return
      ;;
    --uri=*)
      cur=${cur#*=}
      _quorl_agent_words "$server_uris"
      compopt -o nospace
      return
      ;;
    --libvirt-uri=*)
      cur=${cur#*=}
      _quorl_agent_words "$libvirt_uris"
      return
      ;;
    -l?*)
      local prefix=-l
      cur=${cur#-l}
      _quorl_agent_words "$libvirt_uris"
      # The option and its value are one word for the shell.
      [[ $prefix$cur != *:* ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      return
      ;;
    --netbox-name=*)
      cur=${cur#*=}
      COMPREPLY=($(compgen -W "${HOSTNAME-}" -- "$cur"))
      return
      ;;
  esac

  COMPREPLY=($(compgen -W "-v --version -V --detail -d --debug -c --tlscfg= -D --dump -u --uri= -n --netbox-name= -l --libvirt-uri= -h --help" -- "$cur"))
  # A value must follow "--x=", -n or -l directly: no space after them.
  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == @(*=|-n|-l) ]]; then
    compopt -o nospace
  fi
}
complete -F _quorl_agent quorl_agent
