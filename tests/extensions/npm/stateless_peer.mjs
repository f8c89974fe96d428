// A tool server of the stateless 2026-07-28 revision built on the official
// TypeScript SDK (@modelcontextprotocol/server from tests/extensions/npm), for
// the tests that need a real peer of that revision.
//   node stateless_peer.mjs stdio     serves on standard input and output
//   node stateless_peer.mjs http      serves on 127.0.0.1 at a free port and
//                                     prints {"listening": "<url>"} once it does
// Tools: "add" (a + b) and "greet", which asks the user for a name through an
// input request and answers "你好,<name>" once the request comes back with it.
import http from 'node:http';
import { McpServer, createMcpHandler, inputRequired, acceptedContent } from '@modelcontextprotocol/server';
import { serveStdio } from '@modelcontextprotocol/server/stdio';
import * as z from 'zod';

function build() {
  const server = new McpServer({ name: 'kelvo-stateless-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.registerTool(
    'add',
    { description: 'Adds two numbers', inputSchema: z.object({ a: z.number(), b: z.number() }) },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }),
  );
  const nameSchema = z.object({ name: z.string().describe('Your name') });
  server.registerTool('greet', { description: 'Greets the user by a name it asks for', inputSchema: z.object({}) }, async (_args, ctx) => {
    const answer = acceptedContent(ctx.mcpReq.inputResponses, 'who', nameSchema);
    if (!answer) {
      return inputRequired({
        inputRequests: { who: inputRequired.elicit({ message: '请告诉我你的名字', requestedSchema: nameSchema }) },
        requestState: 'greet-1',
      });
    }
    return { content: [{ type: 'text', text: `你好,${answer.name}` }] };
  });
  return server;
}

if (process.argv[2] === 'http') {
  const handler = createMcpHandler(build, { legacy: 'reject' });
  const listener = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const request = new Request(`http://127.0.0.1${req.url}`, {
      method: req.method,
      headers: Object.entries(req.headers).flatMap(([name, value]) =>
        Array.isArray(value) ? value.map((v) => [name, v]) : [[name, value]]),
      body: req.method === 'GET' || req.method === 'HEAD' ? undefined : body,
    });
    const response = await handler.fetch(request);
    res.writeHead(response.status, Object.fromEntries(response.headers));
    if (!response.body) return res.end();
    // An event stream is passed on as it comes; closing it from Kelvo's side ends the exchange.
    const reader = response.body.getReader();
    res.on('close', () => reader.cancel().catch(() => {}));
    for (;;) {
      const { done, value } = await reader.read().catch(() => ({ done: true }));
      if (done) break;
      res.write(value);
    }
    res.end();
  });
  // The test that started it ends it by closing its input.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
  listener.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ listening: `http://127.0.0.1:${listener.address().port}/mcp` }) + "\n");
  });
} else {
  serveStdio(build);
}
