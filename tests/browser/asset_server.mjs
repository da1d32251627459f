// Starts asset_http_server with the arguments and settles once it says its port; the server ends
// when stop() closes its standard input.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const START_MS = 15000;

export function startServer(program, args) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('asset server did not start')), START_MS);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`asset server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const match = /^port (\d+)$/.exec(line);
      if (!match) return reject(new Error(`unexpected server line: ${line}`));
      resolve({ base: `http://127.0.0.1:${match[1]}`, stop: () => child.stdin.end() });
    });
  });
}
