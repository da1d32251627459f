'use strict';
// An independent HomeKit controller (the hap-controller package's pairing protocol) pairing
// with receiver_harness over a raw loopback socket: transient pair-setup, PIN pair-setup
// M1 to M6, pair-verify M1 to M4, each followed by one encrypted request and reply.
//
//   node pairing_client.js RECEIVER_HARNESS
//
// Exits 0 when every step passed. Every wait has a time limit and the whole run has one.

const { spawn } = require('child_process');
const crypto = require('crypto');
const net = require('net');
const readline = require('readline');
const PairingProtocol = require('hap-controller/lib/protocol/pairing-protocol');
const { SRP } = require('fast-srp-hap'); // hap-controller's SRP client

const Protocol = PairingProtocol.default;
const { PairMethods, PairingTypeFlags } = PairingProtocol;
const STEP_TIMEOUT_MS = 15000;
const RUN_TIMEOUT_MS = 90000;
const SETUP_CODE = '3939'; // the receiver's default setup code, used when no PIN is set
const PIN = '3141';
// A controller secret whose A = 5^a mod N is below 2^3064: hap-controller then hashes A with
// a leading zero byte that its minimal form lacks. The exponent is the controller's own draw
// otherwise, so a fixed one makes the run meet that case every time.
const SHORT_A_SECRET = '3548f52e2e08dd223893c242ce7d5f116b8a69123c2ef9d1e486e4830f33b694';

const runTimer = setTimeout(() => {
  console.error('time limit reached');
  process.exit(1);
}, RUN_TIMEOUT_MS);

function withTimeout(promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), STEP_TIMEOUT_MS);
    }),
  ]).finally(() => clearTimeout(timer));
}

function startHarness(harness, args) {
  const child = spawn(harness, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const m = /^listening (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
      else reject(new Error(`unexpected first line: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`harness exited with ${code}`)));
  });
  return { child, port: withTimeout(port, 'harness start') };
}

function stopHarness(child) {
  return withTimeout(
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.once('exit', (code) => resolve(code));
      child.kill('SIGTERM');
    }),
    'harness stop',
  );
}

// One control connection: requests in clear until keys are set, then in sealed frames.
class Channel {
  constructor(socket) {
    this.socket = socket;
    this.received = Buffer.alloc(0);
    this.plain = Buffer.alloc(0);
    this.waiters = [];
    this.cseq = 1;
    this.keys = null;
    socket.on('data', (d) => {
      this.received = Buffer.concat([this.received, d]);
      this.wake();
    });
    socket.on('close', () => {
      this.closed = true;
      this.wake();
    });
  }

  static connect(port) {
    return withTimeout(
      new Promise((resolve, reject) => {
        const s = net.createConnection({ host: '127.0.0.1', port }, () => resolve(new Channel(s)));
        s.once('error', reject);
      }),
      'connect',
    );
  }

  wake() {
    const w = this.waiters;
    this.waiters = [];
    w.forEach((f) => f());
  }

  // Sets the sender's keys: it writes with the controller-to-accessory key.
  encrypt(writeKey, readKey) {
    this.keys = { write: writeKey, read: readKey, writeCounter: 0n, readCounter: 0n };
  }

  static nonce(counter) {
    const n = Buffer.alloc(12);
    n.writeBigUInt64LE(counter, 4);
    return n;
  }

  seal(data) {
    const out = [];
    for (let at = 0; at < data.length; at += 1024) {
      const block = data.subarray(at, at + 1024);
      const len = Buffer.alloc(2);
      len.writeUInt16LE(block.length);
      const c = crypto.createCipheriv('chacha20-poly1305', this.keys.write, Channel.nonce(this.keys.writeCounter), {
        authTagLength: 16,
      });
      c.setAAD(len, { plaintextLength: block.length });
      out.push(len, c.update(block), c.final(), c.getAuthTag());
      this.keys.writeCounter += 1n;
    }
    return Buffer.concat(out);
  }

  // Moves every complete frame from the received bytes into the plaintext.
  open() {
    while (this.received.length >= 2) {
      const len = this.received.readUInt16LE(0);
      if (this.received.length < 2 + len + 16) return;
      const d = crypto.createDecipheriv('chacha20-poly1305', this.keys.read, Channel.nonce(this.keys.readCounter), {
        authTagLength: 16,
      });
      d.setAAD(this.received.subarray(0, 2), { plaintextLength: len });
      d.setAuthTag(this.received.subarray(2 + len, 2 + len + 16));
      const block = Buffer.concat([d.update(this.received.subarray(2, 2 + len)), d.final()]);
      this.plain = Buffer.concat([this.plain, block]);
      this.received = this.received.subarray(2 + len + 16);
      this.keys.readCounter += 1n;
    }
  }

  // The next reply: status line, lower-cased headers and body.
  async reply() {
    for (let round = 0; round < 10000; ++round) {
      if (this.keys) this.open();
      else {
        this.plain = Buffer.concat([this.plain, this.received]);
        this.received = Buffer.alloc(0);
      }
      const end = this.plain.indexOf('\r\n\r\n');
      if (end >= 0) {
        const head = this.plain.subarray(0, end).toString('latin1').split('\r\n');
        const headers = {};
        head.slice(1).forEach((l) => {
          const i = l.indexOf(':');
          headers[l.slice(0, i).trim().toLowerCase()] = l.slice(i + 1).trim();
        });
        const length = Number(headers['content-length'] || 0);
        if (this.plain.length >= end + 4 + length) {
          const body = this.plain.subarray(end + 4, end + 4 + length);
          this.plain = this.plain.subarray(end + 4 + length);
          return { status: head[0], headers, body };
        }
      }
      if (this.closed) throw new Error('connection closed before a reply');
      await withTimeout(new Promise((r) => this.waiters.push(r)), 'reply');
    }
    throw new Error('no reply');
  }

  async request(method, path, body = Buffer.alloc(0), extra = '') {
    let head = `${method} ${path} RTSP/1.0\r\nCSeq: ${this.cseq++}\r\n${extra}`;
    if (body.length) head += `Content-Type: application/octet-stream\r\nContent-Length: ${body.length}\r\n`;
    const data = Buffer.concat([Buffer.from(head + '\r\n', 'latin1'), body]);
    this.socket.write(this.keys ? this.seal(data) : data);
    return this.reply();
  }

  close() {
    this.socket.destroy();
  }
}

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

function hkdf(secret, info) {
  return Buffer.from(crypto.hkdfSync('sha512', secret, 'Control-Salt', info, 32));
}

async function encryptedExchange(channel, secret, what) {
  channel.encrypt(hkdf(secret, 'Control-Write-Encryption-Key'), hkdf(secret, 'Control-Read-Encryption-Key'));
  const reply = await channel.request('OPTIONS', '*');
  check(reply.status.startsWith('RTSP/1.0 ') && reply.headers.cseq === String(channel.cseq - 1),
    `${what}: an encrypted request gets an encrypted reply`);
}

// One SRP exchange as the controller draws it. hap-controller hashes A, B and S in their
// 384-byte forms; the receiver accepts both those and the minimal forms.
// With a secret (hex) the controller's draw of its SRP exponent is replaced by it.
async function srpExchange(channel, pin, flags, secret) {
  const protocol = new Protocol();
  const m1 = await protocol.buildPairSetupM1(PairMethods.PairSetup, flags);
  const m2 = await channel.request('POST', '/pair-setup', m1);
  check(m2.headers['content-type'] === 'application/octet-stream', 'M2 is an octet stream');
  const m2Tlv = await protocol.parsePairSetupM2(m2.body);
  const draw = SRP.genKey;
  if (secret) SRP.genKey = async () => Buffer.from(secret, 'hex');
  let m3;
  try {
    m3 = await protocol.buildPairSetupM3(m2Tlv, pin);
  } finally {
    SRP.genKey = draw;
  }
  if (secret) check(protocol.srpClient.computeA()[0] === 0, 'the controller sends an A with a leading zero byte');
  const m4 = await channel.request('POST', '/pair-setup', m3);
  return { protocol, m4 };
}

async function transientPairSetup(port, secret) {
  const channel = await Channel.connect(port);
  const { protocol, m4 } = await srpExchange(channel, SETUP_CODE, PairingTypeFlags.kPairingFlag_Transient, secret);
  await protocol.parsePairSetupM4(m4.body); // checks the receiver's proof
  check(true, 'transient M4 carries the receiver proof, in clear');
  await encryptedExchange(channel, protocol.srpClient.computeK(), 'transient pair-setup');
  channel.close();
}

async function wrongPin(port) {
  const channel = await Channel.connect(port);
  const protocol = new Protocol();
  const m2 = await channel.request('POST', '/pair-setup', await protocol.buildPairSetupM1(PairMethods.PairSetup));
  const m3 = await protocol.buildPairSetupM3(await protocol.parsePairSetupM2(m2.body), '0000');
  const m4 = await channel.request('POST', '/pair-setup', m3);
  check(m4.body.equals(Buffer.from('060104070102', 'hex')), 'a wrong PIN gets State 4 with Error 2');
  // The channel is still in clear.
  const options = await channel.request('OPTIONS', '*');
  check(options.status.startsWith('RTSP/1.0 '), 'after a wrong PIN the channel stays in clear');
  channel.close();
}

async function pinPairSetupAndVerify(port, secret) {
  const setup = await Channel.connect(port);
  const { protocol, m4 } = await srpExchange(setup, PIN, 0, secret);
  await protocol.parsePairSetupM4(m4.body);
  const m6 = await setup.request('POST', '/pair-setup', await protocol.buildPairSetupM5());
  await protocol.parsePairSetupM6(m6.body); // opens M6 and checks the receiver's signature
  check(true, 'PIN pair-setup M1 to M6');
  setup.close();

  // The paired controller opens a session on a new connection.
  const pairing = protocol.getLongTermData();
  const verifier = new Protocol(pairing);
  const channel = await Channel.connect(port);
  const v2 = await channel.request('POST', '/pair-verify', await verifier.buildPairVerifyM1());
  await verifier.parsePairVerifyM2(v2.body); // checks the receiver's signature
  const v4 = await channel.request('POST', '/pair-verify', await verifier.buildPairVerifyM3());
  await verifier.parsePairVerifyM4(v4.body);
  check(true, 'pair-verify M1 to M4, M4 in clear');
  const keys = verifier.getSessionKeys();
  channel.encrypt(keys.ControllerToAccessoryKey, keys.AccessoryToControllerKey);
  const reply = await channel.request('OPTIONS', '*');
  check(reply.status.startsWith('RTSP/1.0 '), 'pair-verify: an encrypted request gets an encrypted reply');
  channel.close();

  // A controller the receiver never stored is refused and the channel stays in clear.
  const stranger = new Protocol({ ...pairing, iOSDevicePairingID: Buffer.from(crypto.randomUUID()).toString('hex') });
  const other = await Channel.connect(port);
  const s2 = await other.request('POST', '/pair-verify', await stranger.buildPairVerifyM1());
  await stranger.parsePairVerifyM2(s2.body);
  const s4 = await other.request('POST', '/pair-verify', await stranger.buildPairVerifyM3());
  check(s4.body.length === 0, 'an unknown controller gets an empty M4 reply');
  const plain = await other.request('OPTIONS', '*');
  check(plain.status.startsWith('RTSP/1.0 '), 'after a refused pair-verify the channel stays in clear');
  other.close();
}

async function main() {
  const harness = process.argv[2];
  let h = startHarness(harness, ['--port', '0']);
  try {
    const port = await h.port;
    await transientPairSetup(port);
    await transientPairSetup(port, SHORT_A_SECRET);
  } finally {
    check((await stopHarness(h.child)) === 0, 'harness without a PIN stops cleanly');
  }
  h = startHarness(harness, ['--port', '0', '--pin', PIN]);
  try {
    const port = await h.port;
    await wrongPin(port);
    await pinPairSetupAndVerify(port);
    await pinPairSetupAndVerify(port, SHORT_A_SECRET);
  } finally {
    check((await stopHarness(h.child)) === 0, 'harness with a PIN stops cleanly');
  }
}

main().then(
  () => {
    clearTimeout(runTimer);
    process.exit(0);
  },
  (e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  },
);
