#!/usr/bin/env bash
# The module exports exactly its ten C functions and nothing else of ours.
set -euo pipefail
module=$1
want="createDecoderFilter createRenderFilter createSourceFilter createSplitterFilter \
deleteDecoderFilter deleteRenderFilter deleteSourceFilter deleteSplitterFilter \
getMediaOperateInstance setAllWaveAudio"
got=$(nm -D --defined-only "$module" | awk '{print $3}' | grep -v '^_init$\|^_fini$' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exports differ"; echo " want: $want"; echo " got:  $got"; exit 1
fi
if readelf --dyn-syms -W "$module" | grep -q ' UNIQUE '; then
  echo "unique symbols keep the module from unloading:"; readelf --dyn-syms -W "$module" | grep ' UNIQUE '; exit 1
fi
echo "exports ok: $got"
