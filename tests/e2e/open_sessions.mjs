// The MCP clients of a test file that are still connected. A case that fails before it closes its
// own leaves its server program running, and the file cannot end while one runs: registered with
// `afterEach(closeOpenSessions)`, every case ends what it left open, and a failed case fails at
// once, under its own name.
const open = new Set();

// Remembers a connected client until `forget` (its own close) or closeOpenSessions.
export const remember = (client) => { open.add(client); };
export const forget = (client) => { open.delete(client); };

// Closes every client still connected, ending its server. What such a close reports is not looked
// at: the case it belongs to has already failed.
export async function closeOpenSessions() {
  const left = [...open];
  open.clear();
  await Promise.all(left.map((client) => client.close().catch(() => {})));
}
