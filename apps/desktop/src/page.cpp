// The single-page interface. Every value that comes from a reply (paths,
// errors, schema, cells) is inserted as text, never as markup.
#include "qz7/desktop/desktop.hpp"

namespace qz7::desktop {

const std::string_view PAGE = R"QZ7PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>QZ-7 Desktop</title>
<style>
body{background:#0d1117;color:#e6edf3;font:14px system-ui,sans-serif;max-width:880px;margin:24px auto;padding:0 12px}
h1{font-size:20px}h1 span{color:#9aa7b4;font-weight:normal;font-size:14px;margin-left:10px}h1 span.err{color:#f85149}
.tabs{display:flex;gap:4px;align-items:center;margin:12px 0}.sp{flex:1}
.tab{background:#21262d;color:#e6edf3;border:0;padding:6px 12px;border-radius:6px;cursor:pointer}.tab.on{background:#1f6feb}
.pane{display:none}.pane.on{display:block}
#drop{border:2px dashed #9aa7b4;border-radius:8px;padding:28px;text-align:center;color:#9aa7b4;cursor:pointer;margin-bottom:10px}
#drop.over{border-color:#1f6feb;background:#161b22;color:#e6edf3}
.grey{color:#9aa7b4}.ok{color:#3fb950}.err{color:#f85149}
input{background:#161b22;color:#e6edf3;border:1px solid #30363d;border-radius:4px;padding:4px}
button{background:#21262d;color:#e6edf3;border:1px solid #30363d;border-radius:4px;padding:4px 10px;cursor:pointer}
.row{margin:8px 0}table{border-collapse:collapse;font-size:12px;margin-top:6px}td,th{border:1px solid #30363d;padding:2px 6px}th{background:#161b22;text-align:left}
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
const $=id=>document.getElementById(id), BR={}, key=$("key"), opened={};
key.value=localStorage.getItem("k")||"";
key.addEventListener("change",()=>localStorage.setItem("k",key.value));
const fmt=n=>Number(n||0).toLocaleString();
// A paragraph of text pieces; nothing in it is ever parsed as markup.
function para(cls,parts){const p=document.createElement("p");if(cls)p.className=cls;
 for(const x of parts){if(x===BR)p.appendChild(document.createElement("br"));else if(x instanceof Node)p.appendChild(x);else p.appendChild(document.createTextNode(String(x)));}return p;}
function grey(t){const s=document.createElement("span");s.className="grey";s.textContent=t;return s;}
function button(t,f){const b=document.createElement("button");b.textContent=t;b.addEventListener("click",f);return b;}
// One request. Every way it can end settles the promise: a reply (JSON or
// not), a refused header, a connection that fails or closes, a cancel.
function send(method,url,o){o=o||{};let x=null;const r={uploaded:false,abort:()=>{if(x)x.abort();}};
 r.promise=new Promise((done,fail)=>{
  const h=Object.assign(o.bare?{}:{"X-QZ7-Key":key.value},o.headers||{});
  if(!o.bare&&!/^[\x20-\x7e]*$/.test(key.value))
   return fail(new Error("the key must be printable ASCII: a browser cannot send other characters in a header"));
  x=new XMLHttpRequest();x.open(method,url);
  try{for(const k in h)x.setRequestHeader(k,h[k]);}catch(e){return fail(new Error("cannot send this request: "+e.message));}
  x.onload=()=>{let j=null;try{j=JSON.parse(x.responseText);}catch(e){}
   const ok=x.status>=200&&x.status<300;
   if(j===null||typeof j!=="object"){if(ok)return fail(new Error("unexpected reply from the server (HTTP "+x.status+")"));j={error:"HTTP "+x.status+" "+x.statusText};}
   done({ok,j});};
  x.onerror=()=>fail(new Error("request failed: the server cannot be reached or closed the connection"));
  x.onabort=()=>fail(Object.assign(new Error("cancelled"),{cancelled:true}));
  if(o.progress){x.upload.onprogress=e=>o.progress(e.loaded,e.total);x.upload.onload=()=>{r.uploaded=true;o.progress(1,1);};}
  x.send(o.body===undefined?null:o.body);});
 return r;}
// Shows in paragraph p what request r is doing, the seconds it has taken and
// a cancel button, until it settles; returns its reply.
async function watch(p,label,r){const t0=Date.now(),msg=document.createElement("span"),secs=grey("");
 const tick=()=>{secs.textContent=" "+Math.floor((Date.now()-t0)/1000)+" s ";};
 msg.textContent=label;tick();p.className="";p.replaceChildren(msg,secs,button("cancel",()=>r.abort()));
 r.say=t=>{msg.textContent=t;};const iv=setInterval(tick,1000);
 try{return await r.promise;}finally{clearInterval(iv);}}
send("GET","/api/mode",{bare:true}).promise.then(({j})=>{$("mode").textContent=j.mode||j.error;})
 .catch(e=>{$("mode").textContent=e.message;$("mode").className="err";});
function tab(k){for(const u of document.querySelectorAll(".tab"))u.classList.toggle("on",u.dataset.p===k);
 for(const p of document.querySelectorAll(".pane"))p.classList.toggle("on",p.id==="p-"+k);}
for(const t of document.querySelectorAll(".tab"))t.addEventListener("click",()=>tab(t.dataset.p));
const drop=$("drop"),file=$("file"),over=on=>drop.classList.toggle("over",on);
drop.addEventListener("click",()=>file.click());
for(const ev of ["dragenter","dragover"])drop.addEventListener(ev,e=>{e.preventDefault();over(true);});
drop.addEventListener("dragleave",()=>over(false));
drop.addEventListener("drop",e=>{e.preventDefault();over(false);const f=e.dataTransfer.files[0];if(f)upload(f);});
file.addEventListener("change",()=>{const f=file.files[0];if(f)upload(f);file.value="";});
async function upload(f){const out=$("c-out"),w=para("",[]),hd={"X-Filename":encodeURIComponent(f.name)};out.replaceChildren(w);
 const r=send("POST","/api/compress",{body:f,headers:hd,progress:(n,t)=>{if(r.say)r.say(n<t?"uploading "+Math.floor(100*n/t)+"% of "+fmt(t)+" B\u2026":"compressing + verifying\u2026");}});
 let res;
 try{res=await watch(w,"compressing + verifying\u2026",r);}
 catch(e){w.replaceWith(para("err",[e.cancelled?(r.uploaded?"cancelled; the server still finishes this file and writes its .qz7":"cancelled; nothing was written"):e.message]));return;}
 const j=res.j;
 if(!res.ok){w.replaceWith(para("err",[j.error]));return;}
 const done=para("ok",["\u2713 verified lossless \u2014 ",fmt(j.in_bytes)," \u2192 ",fmt(j.out_bytes)," B"," (",j.ratio,"x, codec ",j.codec,j.queryable?", queryable":"",")",BR,j.output]);
 if(j.queryable)done.append(" ",button("query it \u2192",()=>{tab("l");$("l-src").value=j.output;openPane("l");}));
 w.replaceWith(done);
 if(!$("page").checked)return;
 const w2=para("",[]);out.appendChild(w2);
 const r2=send("POST","/api/page",{body:f,headers:hd});
 try{res=await watch(w2,"building verdant-database .html\u2026",r2);}
 catch(e){w2.replaceWith(para("err",["verdant-db: ",e.message]));return;}
 const k=res.j;
 w2.replaceWith(res.ok?para("ok",["\u2713 verdant database \u2014 ",fmt(k.html_bytes)," B self-contained"," (archive ",fmt(k.archive_bytes)," B + in-browser engine)",BR,k.output,BR,grey("open it in any browser; nothing is uploaded")]):para("err",["verdant-db: ",k.error]));}
function table(head,rows){const tb=document.createElement("table"),hr=tb.createTHead().insertRow(),body=tb.createTBody();
 for(const h of head){const c=document.createElement("th");c.textContent=h;hr.appendChild(c);}
 for(const row of rows){const tr=body.insertRow();for(const v of row)tr.insertCell().textContent=v===null||v===undefined?"":String(v);}
 return tb;}
// Opens pane P's container; the error text when that fails, else "".
async function openPane(P){const v=$(P+"-src").value,a=$(P+"-schema"),w=para("",[]);a.replaceChildren(w);
 let r;
 try{r=await watch(w,"opening\u2026",send("GET","/api/schema?"+(P==="r"?"url=":"path=")+encodeURIComponent(v)));}
 catch(e){a.replaceChildren(para("err",[e.message]));return e.message;}
 if(!r.ok){a.replaceChildren(para("err",[r.j.error]));return r.j.error||"error";}
 const s=r.j.schema||{},types=Array.isArray(s.coltypes)?s.coltypes:[],names=Array.isArray(s.names)?s.names:[];
 const n=Math.max(types.length,names.length,Number(s.columns)||0),cols=[];
 for(let i=0;i<n;i++)cols.push(names.length===n?String(names[i]):"c"+i);
 opened[P]={src:v,cols};
 const head=[s.kind||"container"];
 if(s.rows!==undefined)head.push(fmt(s.rows)+" rows");
 head.push(n+" columns");
 if(s.row_groups!==undefined)head.push(fmt(s.row_groups)+" row-groups");
 a.replaceChildren(para("ok",["\u2713 "+head.join(" \u00b7 ")+(r.j.remote?" \u2014 header fetched: "+r.j.header_bytes_fetched+" B":"")]),
  table(["column","type"],cols.map((c,i)=>[c,types[i]===undefined?"":types[i]])));
 $(P+"-q").hidden=false;return "";}
// A bound as typed: empty is an open end, a JSON number a number, any
// other text that text. A number a double would change (9007199254740993,
// 0.100000000000000001) goes as its text, which the server reads exactly.
function bound(t){if(t==="")return null;try{const v=JSON.parse(t);if(typeof v==="number"&&String(v)===t)return v;}catch(e){}return t;}
async function query(P){const a=$(P+"-out"),src=$(P+"-src").value;
 // The header row must name the columns of the file being queried.
 if(!opened[P]||opened[P].src!==src){const why=await openPane(P);if(why){a.replaceChildren(para("err",[why]));return;}}
 const o={where:{},limit:200};o.where[$(P+"-col").value]=[bound($(P+"-min").value),bound($(P+"-max").value)];
 o[P==="r"?"url":"path"]=src;
 const w=para("",[]);a.replaceChildren(w);
 let r;
 try{r=await watch(w,"querying\u2026",send("POST","/api/query",{body:JSON.stringify(o),headers:{"Content-Type":"application/json"}}));}
 catch(e){a.replaceChildren(para("err",[e.message]));return;}
 const j=r.j;
 if(!r.ok){a.replaceChildren(para("err",[j.error]));return;}
 const s=j.stats||{},none=v=>v===undefined||v===null;
 let t="matched "+s.matched+"; skipped "+(none(s.groups_skipped)?0:s.groups_skipped)+"/"+(none(s.total_groups)?"?":s.total_groups)+" row-groups";
 if("http_bytes_fetched" in s)t+="; fetched "+fmt(s.http_bytes_fetched)+" B of "+fmt(s.file_bytes)+" B over "+s.http_requests+" range-GETs";
 else if("bytes_read" in s)t+="; read "+fmt(s.bytes_read)+" of "+fmt(s.total_block_bytes)+" block bytes";
 const rows=j.rows||[],shown=rows.slice(0,50),total=typeof s.matched==="number"?s.matched:rows.length;
 let cols=opened[P].cols;
 const width=rows.length?rows[0].length:cols.length;
 if(cols.length!==width)cols=Array.from({length:width},(_,i)=>"c"+i);
 const parts=[para("ok",["\u2713 "+t])];
 if(total>shown.length)parts.push(para("grey",["showing "+shown.length+" of "+fmt(total)+" rows"]));
 parts.push(table(cols,shown));
 a.replaceChildren(...parts);}
const enter=(id,f)=>$(id).addEventListener("keydown",e=>{if(e.key==="Enter")f();});
for(const P of ["l","r"]){$(P+"-open").addEventListener("click",()=>openPane(P));$(P+"-go").addEventListener("click",()=>query(P));
 enter(P+"-src",()=>openPane(P));for(const f of ["col","min","max"])enter(P+"-"+f,()=>query(P));}
</script></body></html>
)QZ7PAGE";

}  // namespace qz7::desktop
