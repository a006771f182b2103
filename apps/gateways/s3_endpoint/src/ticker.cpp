// The live savings ticker: one self-contained page that polls /_qz7/stats.
#include "qz7/s3_gateway.hpp"

namespace qz7::s3 {

// Keeps a status page current in the browser: the script asks for the statistics once at load and
// then every 2000 ms, and writes the figures into the six cards by element id. An answer without
// uptime_s changes nothing, and a failed fetch or parse is swallowed, so the cards keep their last
// values until a later poll succeeds. Sizes use decimal units with strict thresholds: 1500 shows
// as "1.5 KB", but 1000 still as "1000 B". Negative savings are shown as 0 B, and an uptime of 125
// becomes "2m 5s". The ids and JSON field names must stay in step with the script.
const std::string_view TICKER_HTML = R"QZ7(<!doctype html>
<html><head><meta charset="utf-8"><title>QZ-7 savings ticker</title>
<style>
body{background:#0d1117;color:#e8edf2;font:15px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif;max-width:760px;margin:2rem auto;padding:0 1rem}
h1{color:#9aa7b4;font-size:1.2rem;font-weight:normal}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:12px}
.card{background:#161b22;border:1px solid #30363d;border-radius:10px;padding:1rem}
.n{font-size:1.9rem;font-weight:bold;color:#3fb950}
.l{font-size:.85rem;color:#9aa7b4}
</style></head><body>
<h1>QZ-7 gateway — live (refreshes every 2s; every number measured, none estimated)</h1>
<div class="grid">
<div class="card"><div class="n" id="rest">-</div><div class="l">bytes at rest (compressed .qz7)</div></div>
<div class="card"><div class="n" id="served">-</div><div class="l">bytes served (objects)</div></div>
<div class="card"><div class="n" id="sel">-</div><div class="l">pushdown selects answered</div></div>
<div class="card"><div class="n" id="saved">-</div><div class="l">bytes NOT read thanks to pushdown</div></div>
<div class="card"><div class="n" id="rows">-</div><div class="l">rows returned by selects</div></div>
<div class="card"><div class="n" id="up">-</div><div class="l">uptime</div></div>
</div>
<script>
function sz(b){if(b>1e9)return(b/1e9).toFixed(2)+" GB";if(b>1e6)return(b/1e6).toFixed(1)+" MB";if(b>1e3)return(b/1e3).toFixed(1)+" KB";return b+" B"}
function put(id,t){document.getElementById(id).textContent=t}
async function tick(){try{const r=await fetch("/_qz7/stats");const s=await r.json();
if(typeof s!=="object"||s===null||!("uptime_s" in s))return;
put("rest",sz(s.at_rest_bytes));put("served",sz(s.bytes_served));
put("sel",s.selects.toLocaleString());put("saved",sz(Math.max(0,s.pushdown_bytes_saved)));
put("rows",s.select_rows.toLocaleString());
put("up",Math.floor(s.uptime_s/60)+"m "+(s.uptime_s%60)+"s")}catch(e){}}
tick();setInterval(tick,2000);
</script>
</body></html>
)QZ7";

}  // namespace qz7::s3
