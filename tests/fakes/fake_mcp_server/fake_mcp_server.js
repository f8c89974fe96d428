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
//   --log PATH         append each received method (and tool name) to PATH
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

if (flag('--ignore-term')) process.on('SIGTERM', () => {});

const baseTools = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'fail', description: 'Always fails' },
  { name: 'mixed', description: 'Text then an image' },
  { name: 'search.web', description: 'A dotted name', inputSchema: 'not an object' },
  { name: 42 },
  { name: 'search_web', description: 'Reads like search.web to the model' },
];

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
  return null;
}

let buffered = '';
process.stdin.setEncoding('utf8');
if (flag('--banner')) process.stdout.write('fake tool server ready\n');
process.stdin.on('data', (chunk) => {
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

function handle(message) {
  const { id, method, params } = message;
  if (logPath) fs.appendFileSync(logPath, method + (method === 'tools/call' ? ' ' + params.name : '') + '\n');
  if (id === undefined) return;  // a notification
  if (flag('--only-garbage')) {
    process.stdout.write('garbage ' + id + '\n');
    return;
  }
  if (hang === 'all' || hang === method) return;
  if (exitOn === method) process.exit(3);
  if (method === 'initialize') {
    send({ jsonrpc: '2.0', id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'fake-tools', version: '1.0' } } });
  } else if (method === 'tools/list') {
    send({ jsonrpc: '2.0', id, result: toolsPage(params && params.cursor) });
  } else if (method === 'tools/call') {
    const result = callTool(params);
    if (result === null) send({ jsonrpc: '2.0', id, error: { code: -32602, message: 'unknown tool' } });
    else send({ jsonrpc: '2.0', id, result });
    if (flag('--exit-after-call')) process.exit(0);
  } else {
    send({ jsonrpc: '2.0', id, error: { code: -32601, message: 'method not found' } });
  }
}
