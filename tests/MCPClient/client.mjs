// A standard MCP client (the pinned SDK) over stdio through murmory-mcp: lists the tools and calls
// each with the arguments given, then prints one JSON report on standard output.
// Usage: node client.mjs <sdk folder> <relay> <socket folder> <calls.json>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const [sdkFolder, relay, socketFolder, callsFile] = process.argv.slice(2);
const require = createRequire(path.join(sdkFolder, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport, getDefaultEnvironment } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({
  command: relay,
  args: [],
  env: { ...getDefaultEnvironment(), MURMORY_MCP_SOCKET_DIR: socketFolder, MURMORY_MCP_NO_LAUNCH: '1' },
  stderr: 'ignore',
});
const client = new Client({ name: 'murmory-test-client', version: '1.0.0' });
await client.connect(transport);

const report = { server: client.getServerVersion(), tools: [], calls: {} };
const listed = await client.listTools();
report.tools = listed.tools.map((tool) => tool.name);
const calls = JSON.parse(readFileSync(callsFile, 'utf8'));
// A call the server refuses is reported with its error; one never answered ends at the timeout
// (an SDK error of its own), so that a test sees it rather than waits for good.
for (const [name, args] of calls) {
  let result;
  try {
    result = await client.callTool({ name, arguments: args }, undefined, { timeout: 20000 });
  } catch (error) {
    report.calls[name] = { error: { code: error.code ?? null, message: String(error.message) } };
    continue;
  }
  report.calls[name] = {
    isError: result.isError === true,
    kinds: result.content.map((item) => item.type),
    text: result.content[0]?.type === 'text' ? result.content[0].text : '',
    structured: result.structuredContent ?? null,
  };
}
await client.close();
process.stdout.write(JSON.stringify(report) + '\n');
