// Pure helpers of the Models view's fit estimate (the estimate_fit command's
// answer): the one line that says whether the selected folder fits, and the
// numbers behind it. Nothing here touches the document, so node's test
// runner loads this module as it is.

// Bytes in GiB with one decimal: "15.0 GiB".
export function gib(bytes) {
  return (Number(bytes) / 1073741824).toFixed(1) + ' GiB';
}

// A token count with thousands separators: "32,768".
export function tokens(n) {
  return String(Math.max(0, Math.floor(Number(n) || 0))).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

function gpuNames(gpus) {
  return gpus.length === 1 ? 'GPU ' + gpus[0].index : 'GPUs ' + gpus.map((g) => g.index).join(', ');
}

// The line for an estimate: "Fits on GPU 0: weights 15.0 GiB + 4.0 GiB for
// 32,768 tokens of 21.6 GiB" (per GPU), "Needs 2 GPUs", or why it does not fit.
export function fitLine(e) {
  if (!e) return '';
  const gpus = Array.isArray(e.perGpu) ? e.perGpu : [];
  if (!gpus.length) return 'No GPU to estimate on';
  const s = e.suggestion;
  if (e.fits) {
    const weights = Number(e.weightsBytes) / gpus.length;
    const kv = Number(e.kvBytesPerToken) * Number(e.contextThatFits);
    return `Fits on ${gpuNames(gpus)}: weights ${gib(weights)} + ${gib(kv)} for ${tokens(e.contextThatFits)} tokens` +
      ` of ${gib(gpus[0].budgetBytes)}`;
  }
  if (s && s.tensorParallelSize > gpus.length) return `Needs ${s.tensorParallelSize} GPUs`;
  // vLLM refuses to start when a GPU has less free than its share.
  if (s && gpus.some((g) => g.freeBytes !== null && g.freeBytes !== undefined && g.freeBytes < g.budgetBytes)) {
    return `Does not fit in the free memory of ${gpuNames(gpus)}: --gpu-memory-utilization ${s.gpuMemoryUtilization} would`;
  }
  if (s && s.maxModelLen > 0) return `Does not fit: at most ${tokens(s.maxModelLen)} tokens of context fit on ${gpuNames(gpus)}`;
  return `Does not fit on ${gpuNames(gpus)}`;
}

// The numbers behind the line, as [label, value] rows, then the notes.
export function fitDetails(e) {
  if (!e) return { rows: [], notes: [] };
  const rows = [
    ['Weights', gib(e.weightsBytes)],
    ['KV cache per token and GPU', tokens(e.kvBytesPerToken) + ' bytes'],
    ['Model context', e.modelContext === null || e.modelContext === undefined ? 'not given' : tokens(e.modelContext) + ' tokens'],
    ['Context that fits', tokens(e.contextThatFits) + ' tokens'],
  ];
  for (const g of e.perGpu || []) {
    const free = g.freeBytes === null || g.freeBytes === undefined ? 'free unknown' : gib(g.freeBytes) + ' free';
    rows.push([`GPU ${g.index}`, `needs ${gib(g.needBytes)} of ${gib(g.budgetBytes)} (${gib(g.totalBytes)} total, ${free})`]);
  }
  const s = e.suggestion;
  if (s) {
    rows.push(['Suggested', `--max-model-len ${s.maxModelLen} --tensor-parallel-size ${s.tensorParallelSize}` +
      ` --gpu-memory-utilization ${s.gpuMemoryUtilization}`]);
  }
  return { rows, notes: Array.isArray(e.notes) ? e.notes.map(String) : [] };
}
