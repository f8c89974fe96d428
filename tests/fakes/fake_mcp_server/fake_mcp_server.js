#!/usr/bin/env node
// A small tool server for tests: speaks newline-delimited JSON-RPC on stdio and
// misbehaves on request. Switches:
//   --banner           print a line of plain text before any JSON
//   --pages N          answer tools/list in N pages of two tools (a cursor each time)
//   --hang METHOD      never answer METHOD ("all" for every request)
//   --exit-on METHOD   exit without answering when METHOD arrives
//   --exit-after-call  answer one tools/call, then exit
//   --garbage          surround every answer with junk lines, foreign ids and notifications
//   --only-garbage     answer nothing but junk
//   --ignore-term      ignore SIGTERM and the end of input
//   --ignore-eof       keep running after the end of input (as a server left by a crashed client)
//   --log PATH         append each received method (and tool name) to PATH, and
//                      each answer to its own requests as "answer <id> <json>"
//   --ask-first        before answering a tools/call, ask ping, roots/list and
//                      sampling/createMessage (the last under the call's own id)
//                      and wait for the three answers
//   --echo             write every line it receives back, as it is
//   --progress N       tools/call "slow" sends N progress notifications, one each
//                      --every MS (default 300), then answers
//   --list-changed     tools/call "grow" adds the tool "grown" and says the list changed
//   --fail-relist      answer only the first tools/list; later ones get an error
//   --fail-start       write a few lines to standard error and exit at once
//   --env PATH         write the names of its environment variables to PATH
//   tools/call "ask"   (always) sends its arguments as an elicitation/create request
//                      and answers with the client's answer as JSON text
//   --long-names       offer two tools with names of 70 characters that share a start
//   --annotated        also offer "peek" (readOnlyHint), "wipe" (destructiveHint) and
//                      "muddled" (both hints), each answering with its own name
//   tools/call "ask-withdrawn" (always) asks like "ask", then withdraws its
//                      question with notifications/cancelled after --withdraw-after
//                      MS (default 300) and answers "withdrawn"
//   --url-done PATH    tools/call "needs-url" is refused with -32042 (two addresses
//                      to open) until PATH exists; once it does, the server says
//                      each address is done (notifications/elicitation/complete)
//   --url-silent       with --url-done: never send those notices
//   --prompts          offer prompts ("greet"); tools/call "prompts-change" adds one
//                      and says the prompt list changed
//   --resources        offer a resource and the templates "note://{name}" and
//                      "file:///{+path}"; resources/read answers "read <uri>"
//   --stateless        speak only the stateless revision 2026-07-28: answer
//                      server/discover, refuse initialize and any request whose
//                      _meta lacks the revision; tools/call "confirm" asks for a
//                      name through an input request (and roots), then answers with
//                      what the retry carried; "ask_forever" always asks again;
//                      "odd_result" answers with an unknown resultType
//   --refuse-discover LIST  answer server/discover with the unsupported-revision
//                      error listing the revisions in LIST (comma-separated)
//   --silent-discover  never answer server/discover (a server that ignores unknown methods)
//   --delay-discover   ignore the first server/discover (a program still starting)
'use strict';
const fs = require('fs');

const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);
const option = (name) => {
  const at = argv.indexOf(name);
  return at >= 0 ? argv[at + 1] : undefined;
};
const pages = Number(option('--pages') || 1);
const hang = option('--hang');
const exitOn = option('--exit-on');
const logPath = option('--log');
const progressCount = Number(option('--progress') || 0);
const progressEvery = Number(option('--every') || 300);
const stateless = flag('--stateless');
const refuseDiscover = option('--refuse-discover');
const STATELESS = '2026-07-28';
let discoverDelayed = false;
let listedOnce = false;

if (flag('--fail-start')) {
  for (let i = 1; i <= 400; ++i) process.stderr.write(`startup line ${i}\n`);
  process.stderr.write('Error: cannot find module kelvo-missing\n');
  process.exit(1);
}
if (option('--env')) fs.writeFileSync(option('--env'), Object.keys(process.env).sort().join('\n') + '\n');

if (flag('--ignore-term')) process.on('SIGTERM', () => {});

const baseTools = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'fail', description: 'Always fails' },
  { name: 'mixed', description: 'Text then an image' },
  { name: 'search.web', description: 'A dotted name', inputSchema: 'not an object' },
  { name: 42 },
  { name: 'search_web', description: 'Reads like search.web to the model' },
];
if (flag('--long-names')) {
  baseTools.push({ name: 'a'.repeat(60) + '_first_one', description: 'long one' });
  baseTools.push({ name: 'a'.repeat(60) + '_second_on', description: 'long two' });
}
if (flag('--annotated')) {
  baseTools.push({ name: 'peek', description: 'Only reads', annotations: { readOnlyHint: true } });
  baseTools.push({ name: 'wipe', description: 'Deletes everything', annotations: { readOnlyHint: false, destructiveHint: true } });
  baseTools.push({ name: 'muddled', description: 'Says both', annotations: { readOnlyHint: true, destructiveHint: true } });
}
const prompts = [{ name: 'greet', description: 'Says hello', arguments: [{ name: 'who', required: true }] }];
const pendingAsks = new Map();
let nextAskId = 1;

function send(message) {
  if (flag('--garbage')) {
    process.stdout.write('not json at all\n{"broken": \n');
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message', params: {} }) + '\n');
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: 999999, result: { wrong: true } }) + '\n');
  }
  process.stdout.write(JSON.stringify(message) + '\n');
}

function toolsPage(cursor) {
  if (pages <= 1) return { tools: baseTools };
  const page = cursor === undefined ? 0 : Number(cursor);
  const tools = [{ name: `p${page}_a` }, { name: `p${page}_b` }];
  if (page === 0) tools.push(...baseTools);
  const result = { tools };
  if (page + 1 < pages) result.nextCursor = String(page + 1);
  return result;
}

function callTool(params) {
  const name = params && params.name;
  const args = (params && params.arguments) || {};
  if (name === 'echo') return { content: [{ type: 'text', text: String(args.text ?? '') }] };
  if (name === 'fail') return { content: [{ type: 'text', text: 'it broke' }], isError: true };
  if (name === 'mixed')
    return { content: [{ type: 'text', text: 'caption' }, { type: 'image', data: 'AAAA', mimeType: 'image/png' }] };
  if (name === 'search.web') return { content: [{ type: 'text', text: `searched ${args.q ?? ''}` }] };
  if (name === 'bare') return { value: 1 };
  if (name === 'big') return { content: [{ type: 'text', text: 'B'.repeat(Number(args.bytes || 1000000)) }] };
  if (name === 'kinds')
    return {
      content: [
        { type: 'text', text: 'for the model' },
        { type: 'text', text: 'for the user only', annotations: { audience: ['user'] } },
        { type: 'image', data: 'A'.repeat(7000), mimeType: 'image/png' },
        { type: 'resource', resource: { uri: 'file:///notes.txt', mimeType: 'text/plain', text: 'embedded words' } },
        { type: 'resource', resource: { uri: 'file:///blob.bin', mimeType: 'application/octet-stream', blob: 'AAAA' } },
        { type: 'resource_link', uri: 'file:///far.txt', name: 'far' },
      ],
    };
  // Pictures of the given base64 lengths and types: {items: [{chars, mime}]}.
  if (name === 'pictures')
    return { content: (args.items || []).map((p) => ({ type: 'image', data: 'A'.repeat(Number(p.chars)), mimeType: String(p.mime) })) };
  if (name === 'structured') return { content: [], structuredContent: { temperature: 21 } };
  // {count}: that many small text blocks.
  if (name === 'blocks')
    return { content: Array.from({ length: Number(args.count || 0) }, (_, i) => ({ type: 'text', text: `b${i}` })) };
  if (['peek', 'wipe', 'muddled'].includes(name)) return { content: [{ type: 'text', text: name + ' done' }] };
  if (name.startsWith('a'.repeat(60))) return { content: [{ type: 'text', text: name }] };
  return null;
}

let buffered = '';
process.stdin.setEncoding('utf8');
if (flag('--banner')) process.stdout.write('fake tool server ready\n');
process.stdin.on('data', (chunk) => {
  if (flag('--echo')) {
    process.stdout.write(chunk);
    return;
  }
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});
process.stdin.on('end', () => {
  if (flag('--ignore-term') || flag('--ignore-eof')) setInterval(() => {}, 1000);
  else process.exit(0);
});

function ask(method, id, params = {}) {
  return new Promise((resolve) => {
    const askId = id === undefined ? `ask-${nextAskId++}` : id;
    pendingAsks.set(JSON.stringify(askId), resolve);
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: askId, method, params }) + '\n');
  });
}

function handle(message) {
  const { id, method, params } = message;
  if (method === undefined) {
    if (logPath) fs.appendFileSync(logPath, `answer ${JSON.stringify(id)} ${JSON.stringify(message.result ?? { error: message.error })}\n`);
    const resolve = pendingAsks.get(JSON.stringify(id));
    if (resolve) {
      pendingAsks.delete(JSON.stringify(id));
      resolve(message);
    }
    return;
  }
  if (logPath) fs.appendFileSync(logPath, method + (method === 'tools/call' ? ' ' + params.name : '') +
    (method === 'notifications/cancelled' ? ' ' + JSON.stringify(params.requestId) : '') + '\n');
  if (method === 'tools/call' && flag('--ask-first') && !message.asked) {
    Promise.all([ask('ping'), ask('roots/list'), ask('sampling/createMessage', id)]).then(() =>
      handle({ ...message, asked: true }));
    return;
  }
  if (method === 'tools/call' && params.name === 'ask') {
    ask('elicitation/create', undefined, params.arguments).then((answer) =>
      send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: JSON.stringify(answer.result ?? { error: answer.error }) }] } }));
    return;
  }
  if (method === 'tools/call' && params.name === 'ask-withdrawn') {
    const askId = `ask-${nextAskId}`;
    ask('elicitation/create', undefined, params.arguments);
    setTimeout(() => {
      pendingAsks.delete(JSON.stringify(askId));
      send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: askId, reason: 'no longer needed' } });
      send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: 'withdrawn' }] } });
    }, Number(option('--withdraw-after') || 300));
    return;
  }
  if (method === 'tools/call' && params.name === 'needs-url') {
    const done = option('--url-done');
    if (fs.existsSync(done)) {
      send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: 'connected' }] } });
      return;
    }
    const ids = ['connect-1', 'connect-2'];
    send({ jsonrpc: '2.0', id, error: { code: -32042, message: 'This request requires more information.', data: {
      elicitations: ids.map((e, i) => ({ mode: 'url', elicitationId: e, url: `https://example.com/connect?step=${i + 1}`, message: `请连接第 ${i + 1} 个账户` })) } } });
    if (flag('--url-silent')) return;
    const timer = setInterval(() => {
      if (!fs.existsSync(done)) return;
      clearInterval(timer);
      for (const e of ids) send({ jsonrpc: '2.0', method: 'notifications/elicitation/complete', params: { elicitationId: e } });
    }, 50);
    return;
  }
  if (method === 'tools/call' && params.name === 'prompts-change') {
    prompts.push({ name: 'farewell', description: 'Says goodbye' });
    send({ jsonrpc: '2.0', method: 'notifications/prompts/list_changed' });
    send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: 'changed' }] } });
    return;
  }
  if (method === 'tools/call' && params.name === 'slow') {
    const token = params._meta && params._meta.progressToken;
    let sent = 0;
    const timer = setInterval(() => {
      if (sent < progressCount) {
        ++sent;
        send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: sent, total: progressCount, message: `step ${sent}` } });
        return;
      }
      clearInterval(timer);
      send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: `slow done after ${sent}` }] } });
    }, progressEvery);
    return;
  }
  if (method === 'tools/call' && params.name === 'flood') {
    const chunk = 'x'.repeat(1 << 20);
    for (let i = 0; i < 65; ++i) process.stdout.write(chunk);
    return;
  }
  if (method === 'tools/call' && params.name === 'grow' && flag('--list-changed')) {
    baseTools.push({ name: 'grown', description: 'Added while running' });
    send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
    send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: 'grew' }] } });
    return;
  }
  if (id === undefined) return;  // a notification
  if (flag('--only-garbage')) {
    process.stdout.write('garbage ' + id + '\n');
    return;
  }
  if (hang === 'all' || hang === method) return;
  if (exitOn === method) process.exit(3);
  if (method === 'server/discover' && flag('--silent-discover')) return;
  if (method === 'server/discover' && flag('--delay-discover') && !discoverDelayed) {
    discoverDelayed = true;
    return;
  }
  if (method === 'server/discover' && refuseDiscover) {
    const requested = params && params._meta && params._meta['io.modelcontextprotocol/protocolVersion'];
    if (!stateless || requested !== STATELESS || !refuseDiscover.split(',').includes(STATELESS)) {
      send({ jsonrpc: '2.0', id, error: { code: -32022, message: 'Unsupported protocol version',
        data: { supported: refuseDiscover.split(','), requested } } });
      return;
    }
  }
  if (stateless) {
    answerStateless(id, method, params || {});
    return;
  }
  if (method === 'initialize') {
    const capabilities = { tools: {} };
    if (flag('--prompts')) capabilities.prompts = { listChanged: true };
    if (flag('--resources')) capabilities.resources = {};
    send({ jsonrpc: '2.0', id, result: { protocolVersion: '2025-06-18', capabilities, serverInfo: { name: 'fake-tools', version: '1.0' } } });
  } else if (method === 'prompts/list' && flag('--prompts')) {
    send({ jsonrpc: '2.0', id, result: { prompts } });
  } else if (method === 'resources/list' && flag('--resources')) {
    send({ jsonrpc: '2.0', id, result: { resources: [{ uri: 'note://first', name: 'first', mimeType: 'text/plain' }] } });
  } else if (method === 'resources/templates/list' && flag('--resources')) {
    send({ jsonrpc: '2.0', id, result: { resourceTemplates: [
      { uriTemplate: 'note://{name}', name: 'note', description: 'A note by name' },
      { uriTemplate: 'file:///{+path}', name: 'file' },
      { uriTemplate: 'search://q{?term,page}', name: 'search' }] } });
  } else if (method === 'resources/read' && flag('--resources')) {
    send({ jsonrpc: '2.0', id, result: { contents: [{ uri: params.uri, mimeType: 'text/plain', text: `read ${params.uri}` }] } });
  } else if (method === 'tools/list' && flag('--fail-relist') && listedOnce) {
    send({ jsonrpc: '2.0', id, error: { code: -32603, message: 'listing broke' } });
  } else if (method === 'tools/list') {
    listedOnce = true;
    send({ jsonrpc: '2.0', id, result: toolsPage(params && params.cursor) });
  } else if (method === 'tools/call') {
    if (params.name === 'huge_error') {
      send({ jsonrpc: '2.0', id, error: { code: -32000, message: 'E'.repeat(Number((params.arguments || {}).bytes || 0)) } });
      return;
    }
    const result = callTool(params);
    if (result === null) send({ jsonrpc: '2.0', id, error: { code: -32602, message: 'unknown tool' } });
    else send({ jsonrpc: '2.0', id, result });
    if (flag('--exit-after-call')) process.exit(0);
  } else {
    send({ jsonrpc: '2.0', id, error: { code: -32601, message: 'method not found' } });
  }
}

// The stateless revision: every request names it in _meta; results say what they are.
function answerStateless(id, method, params) {
  const meta = params._meta || {};
  if (method === 'initialize' || meta['io.modelcontextprotocol/protocolVersion'] !== STATELESS) {
    send({ jsonrpc: '2.0', id, error: { code: -32022, message: 'Unsupported protocol version',
      data: { supported: [STATELESS], requested: meta['io.modelcontextprotocol/protocolVersion'] ?? null } } });
    return;
  }
  if (method === 'server/discover') {
    send({ jsonrpc: '2.0', id, result: { supportedVersions: [STATELESS], capabilities: { tools: {} },
      _meta: { 'io.modelcontextprotocol/serverInfo': { name: 'fake-stateless', version: '1.0' } } } });
  } else if (method === 'tools/list') {
    const tools = ['confirm', 'ask_forever', 'odd_result', 'echo'].map((name) => ({ name, inputSchema: { type: 'object' } }));
    send({ jsonrpc: '2.0', id, result: { resultType: 'complete', tools } });
  } else if (method === 'tools/call' && params.name === 'confirm' && !params.inputResponses) {
    send({ jsonrpc: '2.0', id, result: { resultType: 'input_required', requestState: 'state-' + id,
      inputRequests: {
        who: { method: 'elicitation/create', params: { mode: 'form', message: 'Who are you?',
          requestedSchema: { type: 'object', properties: { name: { type: 'string', default: 'Ann' } } } } },
        where: { method: 'roots/list', params: {} },
        model: { method: 'sampling/createMessage', params: { messages: [], maxTokens: 5 } },
      } } });
  } else if (method === 'tools/call' && params.name === 'confirm') {
    const { inputResponses, requestState } = params;
    send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: JSON.stringify({ inputResponses, requestState }) }] } });
  } else if (method === 'tools/call' && params.name === 'ask_forever') {
    send({ jsonrpc: '2.0', id, result: { resultType: 'input_required', requestState: 'again' } });
  } else if (method === 'tools/call' && params.name === 'odd_result') {
    send({ jsonrpc: '2.0', id, result: { resultType: 'deferred', content: [] } });
  } else if (method === 'tools/call') {
    const result = callTool(params);
    send({ jsonrpc: '2.0', id, result: { resultType: 'complete', ...result } });
  } else {
    send({ jsonrpc: '2.0', id, error: { code: -32601, message: 'method not found' } });
  }
}
