// The reference point of the start-up benchmark: an MCP server on the official Node SDK over
// stdio with 38 tools, each with a small input and output schema, as a typical server written
// with that SDK looks. Run by startup_bench with the end-to-end tests' node_modules folder as
// its first argument.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = process.argv[2];
const load = (path) => import(pathToFileURL(join(modules, path)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/dist/esm/server/mcp.js');
const { StdioServerTransport } = await load('@modelcontextprotocol/sdk/dist/esm/server/stdio.js');
const { z } = await load('zod/index.js');

const server = new McpServer({ name: 'reference', version: '1.0.0' });
for (let i = 0; i < 38; i++) {
  server.registerTool(`tool_${i}`, {
    title: `Tool ${i}`,
    description: `The reference tool number ${i}.`,
    inputSchema: { workspace: z.string().optional(), slug: z.string().max(64), force: z.boolean().optional() },
    outputSchema: { status: z.string(), message: z.string() },
  }, async () => ({ content: [{ type: 'text', text: 'ok' }], structuredContent: { status: 'ok', message: '' } }));
}
await server.connect(new StdioServerTransport());
