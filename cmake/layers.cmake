# The layers of velmor and what each may use. Every library target is one
# folder of src/; a target links only the layers it names here, and its
# sources may include headers of those layers only. check_layers.cmake reads
# this table during every build, so an include that reaches upward (or
# sideways into an area it does not use) fails the build.
#
#   name         folder                uses
set(VELMOR_LAYERS
  "base         base"
  "logger       logger                base"
  "http         http                  base"
  "config       config                base"
  "common       tools/common          base logger http"
  "vault        tools/vault           base logger http config common"
  "s3           tools/s3              base logger http config common vault"
  "nextcloud    tools/nextcloud       base logger http config common vault"
  "onec         tools/onec            base logger config common"
  "rac          tools/rac             base logger config common"
  "sql          tools/sql             base logger config common"
  "publication  tools/publication     base logger http config common"
)
