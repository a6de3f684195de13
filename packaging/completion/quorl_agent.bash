# bash completion for quorl_agent
_quorl_agent() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case "$prev" in
    -c|--tlscfg)
      COMPREPLY=($(compgen -f -X '!*.@(json|yaml|yml|toml|ini|conf|xml|JSON|YAML|YML|TOML|INI|CONF|XML)' -- "$cur"))
      compopt -o plusdirs 2>/dev/null
      return ;;
    -u|--uri)
      COMPREPLY=($(compgen -W "tcp:// tcp4:// tcp6://" -- "$cur"))
      compopt -o nospace 2>/dev/null
      return ;;
  esac
  case "$cur" in
    --tlscfg=*)
      COMPREPLY=($(compgen -f -- "${cur#--tlscfg=}"))
      return ;;
    --libvirt-uri=*)
      COMPREPLY=($(compgen -W "qemu:///system qemu:///session test:///default" -- "${cur#--libvirt-uri=}"))
      return ;;
  esac
  COMPREPLY=($(compgen -W "-v --version -V --detail -d --debug -c --tlscfg -D --dump -u --uri -n --netbox-name -l --libvirt-uri -h --help" -- "$cur"))
}
complete -F _quorl_agent quorl_agent
