// The single-page interface. Every value that comes from a reply (paths,
// errors, schema, cells) is inserted as text, never as markup.
#include "qz7/desktop/desktop.hpp"

namespace qz7::desktop {

const std::string_view PAGE = R"QZ7PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>QZ-7 Desktop</title>
<style>
body{background:#0d1117;color:#e6edf3;font:14px system-ui,sans-serif;max-width:880px;margin:24px auto;padding:0 12px}
h1{font-size:20px}h1 span{color:#9aa7b4;font-weight:normal;font-size:14px;margin-left:10px}
.tabs{display:flex;gap:4px;align-items:center;margin:12px 0}.sp{flex:1}
.tab{background:#21262d;color:#e6edf3;border:0;padding:6px 12px;border-radius:6px;cursor:pointer}.tab.on{background:#1f6feb}
.pane{display:none}.pane.on{display:block}
#drop{border:2px dashed #9aa7b4;border-radius:8px;padding:28px;text-align:center;color:#9aa7b4;cursor:pointer;margin-bottom:10px}
.grey{color:#9aa7b4}.ok{color:#3fb950}.err{color:#f85149}
input{background:#161b22;color:#e6edf3;border:1px solid #30363d;border-radius:4px;padding:4px}
button{background:#21262d;color:#e6edf3;border:1px solid #30363d;border-radius:4px;padding:4px 10px;cursor:pointer}
.row{margin:8px 0}table{border-collapse:collapse;font-size:12px;margin-top:6px}td{border:1px solid #30363d;padding:2px 6px}
</style></head><body>
<h1>QZ-7 Desktop<span id="mode"></span></h1>
<div class="tabs"><button class="tab on" data-p="c">Compress</button><button class="tab" data-p="l">Query local</button><button class="tab" data-p="r">Query remote</button><span class="sp"></span><label>key <input id="key" size="14" placeholder="dev mode"></label></div>
<div class="pane on" id="p-c"><div id="drop">drop a file here (or click) &rarr; auto codec, verified-lossless .qz7</div>
<input type="file" id="file" hidden>
<label class="grey"><input type="checkbox" id="page"> also export a self-contained &ldquo;verdant database&rdquo; .html (the archive + an in-browser query engine in one openable file)</label>
<div id="c-out"></div></div>
<div class="pane" id="p-l"><div class="row">.qz7 path <input id="l-src" size="48"> <button id="l-open">open</button></div><div id="l-schema"></div>
<div class="row" id="l-q" hidden>column <input id="l-col" size="8"> min <input id="l-min" size="10"> max <input id="l-max" size="10"> <button id="l-go">query</button></div><div id="l-out"></div></div>
<div class="pane" id="p-r"><div class="row">URL <input id="r-src" size="56" placeholder="https://my-bucket.s3.amazonaws.com/data/table.qz7"> <button id="r-open">open</button></div><div id="r-schema"></div>
<div class="row" id="r-q" hidden>column <input id="r-col" size="8"> min <input id="r-min" size="10"> max <input id="r-max" size="10"> <button id="r-go">query</button></div><div id="r-out"></div></div>
<script>
"use strict";
const $=id=>document.getElementById(id), BR={}, key=$("key");
key.value=localStorage.getItem("k")||"";
key.addEventListener("change",()=>localStorage.setItem("k",key.value));
const fmt=n=>Number(n||0).toLocaleString();
// A paragraph of text pieces; nothing in it is ever parsed as markup.
function para(cls,parts){const p=document.createElement("p");if(cls)p.className=cls;
 for(const x of parts){if(x===BR)p.appendChild(document.createElement("br"));else if(x instanceof Node)p.appendChild(x);else p.appendChild(document.createTextNode(String(x)));}return p;}
function grey(t){const s=document.createElement("span");s.className="grey";s.textContent=t;return s;}
async function call(method,url,body,extra){const r=await fetch(url,{method,body,headers:Object.assign({"X-QZ7-Key":key.value},extra||{})});
 return {ok:r.ok,j:await r.json()};}
fetch("/api/mode").then(r=>r.json()).then(j=>{$("mode").textContent=j.mode;}).catch(()=>{});
for(const t of document.querySelectorAll(".tab"))t.addEventListener("click",()=>{
 for(const u of document.querySelectorAll(".tab"))u.classList.toggle("on",u===t);
 for(const p of document.querySelectorAll(".pane"))p.classList.toggle("on",p.id==="p-"+t.dataset.p);});
const drop=$("drop"),file=$("file");
drop.addEventListener("click",()=>file.click());
drop.addEventListener("dragover",e=>e.preventDefault());
drop.addEventListener("drop",e=>{e.preventDefault();const f=e.dataTransfer.files[0];if(f)upload(f).catch(()=>{});});
file.addEventListener("change",()=>{const f=file.files[0];if(f)upload(f).catch(()=>{});file.value="";});
async function upload(f){const out=$("c-out");out.replaceChildren(para("",["compressing + verifying\u2026"]));
 const hd={"X-Filename":encodeURIComponent(f.name)};
 const {ok,j}=await call("POST","/api/compress",f,hd);
 if(!ok){out.replaceChildren(para("err",[j.error]));return;}
 out.replaceChildren(para("ok",["\u2713 verified lossless \u2014 ",fmt(j.in_bytes)," \u2192 ",fmt(j.out_bytes)," B"," (",j.ratio,"x, codec ",j.codec,j.queryable?", queryable":"",")",BR,j.output]));
 if(!$("page").checked)return;
 const wait=para("",["building verdant-database .html\u2026"]);out.appendChild(wait);
 const r=await call("POST","/api/page",f,hd);
 wait.replaceWith(r.ok?para("ok",["\u2713 verdant database \u2014 ",fmt(r.j.html_bytes)," B self-contained"," (archive ",fmt(r.j.archive_bytes)," B + in-browser engine)",BR,r.j.output,BR,grey("open it in any browser; nothing is uploaded")]):para("err",["verdant-db: ",r.j.error]));}
async function open(P){const v=$(P+"-src").value,a=$(P+"-schema");
 const {ok,j}=await call("GET","/api/schema?"+(P==="r"?"url=":"path=")+encodeURIComponent(v));
 if(!ok){a.replaceChildren(para("err",[j.error]));return;}
 a.replaceChildren(para("ok",[JSON.stringify(j.schema)+(j.remote?" \u2014 header fetched: "+j.header_bytes_fetched+" B":"")]));
 $(P+"-q").hidden=false;}
function num(s){try{const v=JSON.parse(s);return typeof v==="number"?v:null;}catch(e){return null;}}
async function query(P){const o={where:{},limit:200};o.where[$(P+"-col").value]=[num($(P+"-min").value),num($(P+"-max").value)];
 o[P==="r"?"url":"path"]=$(P+"-src").value;
 const {ok,j}=await call("POST","/api/query",JSON.stringify(o),{"Content-Type":"application/json"}),a=$(P+"-out");
 if(!ok){a.replaceChildren(para("err",[j.error]));return;}
 const s=j.stats||{},none=v=>v===undefined||v===null;
 let t="matched "+s.matched+"; skipped "+(none(s.groups_skipped)?0:s.groups_skipped)+"/"+(none(s.total_groups)?"?":s.total_groups)+" row-groups";
 if("http_bytes_fetched" in s)t+="; fetched "+fmt(s.http_bytes_fetched)+" B of "+fmt(s.file_bytes)+" B over "+s.http_requests+" range-GETs";
 else if("bytes_read" in s)t+="; read "+fmt(s.bytes_read)+" of "+fmt(s.total_block_bytes)+" block bytes";
 const tb=document.createElement("table");
 for(const row of (j.rows||[]).slice(0,50)){const tr=tb.insertRow();for(const v of row)tr.insertCell().textContent=v===null?"":String(v);}
 a.replaceChildren(para("ok",["\u2713 "+t]),tb);}
for(const P of ["l","r"]){$(P+"-open").addEventListener("click",()=>open(P).catch(()=>{}));$(P+"-go").addEventListener("click",()=>query(P).catch(()=>{}));}
</script></body></html>
)QZ7PAGE";

}  // namespace qz7::desktop
