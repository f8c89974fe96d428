// A tool server of the older HTTP+SSE transport (revision 2024-11-05) built on
// the official TypeScript SDK's SSEServerTransport (@modelcontextprotocol/sdk
// from tests/extensions/npm), for the tests of that transport.
//   node sse_peer.mjs            GET /sse opens the stream, messages are POSTed
//                                to the /messages address it announces
//   node sse_peer.mjs foreign    the stream announces a message address on
//                                another port (another origin)
// Serves on 127.0.0.1 at a free port and prints {"listening": "<url>", "other":
// "<the other origin>"}; then one
// JSON line per thing the test waits for: {"post": "<path>", "key": <its
// X-Api-Key header or null>} for every POST, {"get": …, "key": …} for every GET,
// {"called": "<tool>"} when a call starts, {"cancelled": "<tool>"} when Kelvo
// cancels one, {"foreign_hit": "<path>"} when anything reaches the other origin.
// Tools: "add" (a + b) and "wait", which answers only when cancelled.
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import * as z from 'zod';

const foreign = process.argv[2] === 'foreign';
const say = (line) => process.stdout.write(JSON.stringify(line) + '\n');

function build() {
  const server = new McpServer({ name: 'kelvo-sse-peer', version: '1.0.0' });
  server.registerTool('add', { description: 'Adds two numbers', inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => {
      say({ called: 'add' });
      return { content: [{ type: 'text', text: String(a + b) }] };
    });
  server.registerTool('wait', { description: 'Waits until cancelled', inputSchema: {} }, async (_args, extra) => {
    say({ called: 'wait' });
    await new Promise((resolve) => extra.signal.addEventListener('abort', resolve));
    say({ cancelled: 'wait' });
    return { content: [{ type: 'text', text: 'cancelled' }] };
  });
  return server;
}

const sessions = new Map();

const other = http.createServer((req, res) => {
  say({ foreign_hit: req.url });
  res.writeHead(202).end('Accepted');
});

const listener = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const key = req.headers['x-api-key'] ?? null;
  if (req.method === 'POST') say({ post: url.pathname, key });
  if (req.method === 'GET') say({ get: url.pathname, key });
  if (req.method === 'GET' && url.pathname === '/sse') {
    if (foreign) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`event: endpoint\ndata: http://127.0.0.1:${other.address().port}/messages?sessionId=x\n\n`);
      return;
    }
    const transport = new SSEServerTransport('/messages', res);
    sessions.set(transport.sessionId, transport);
    res.on('close', () => sessions.delete(transport.sessionId));
    await build().connect(transport);
    return;
  }
  if (req.method === 'POST' && url.pathname === '/messages') {
    const transport = sessions.get(url.searchParams.get('sessionId'));
    if (!transport) return res.writeHead(404).end('no such session');
    await transport.handlePostMessage(req, res);
    return;
  }
  // Everything else, the newer transport's POST among it, is unknown here.
  res.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not Found');
});

// The test that started it ends it by closing its input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
other.listen(0, '127.0.0.1', () => {
  listener.listen(0, '127.0.0.1', () => say({
    listening: `http://127.0.0.1:${listener.address().port}/sse`,
    other: `http://127.0.0.1:${other.address().port}`,
  }));
});
