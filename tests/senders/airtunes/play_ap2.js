// Streams raw 16-bit little-endian stereo PCM from a file to an AirPlay 2 receiver with
// node-airtunes2 in its AirPlay 2 mode (transient pairing, or PIN pairing then pair-verify when
// a PIN is given), then stops the device once the sender's buffer has drained.
//   node play_ap2.js HOST PORT FILE [PIN]
'use strict'
const fs = require('fs')
const Module = require('module')
const path = require('path')

// node-airtunes2 2.5.0 reads the receiver's event channel through a variable that is never set
// in that function (`self`), so the first event the receiver sends (updateInfo) throws. The
// client itself is meant there: the handler becomes an arrow function over `this`, and the
// module is loaded from that text. Nothing else of the package changes.
const rtspPath = require.resolve('node-airtunes2/lib/rtsp.js')
const broken = "this.eventsocket.on('data', function (data) {\n" +
  "          console.log('eventsocket.data', data)\n" +
  "          console.log('eventsocket.data2', self.event_credentials.decrypt(data).toString())"
const mended = "this.eventsocket.on('data', (data) => {\n" +
  "          console.log('eventsocket.data', data)\n" +
  "          console.log('eventsocket.data2', this.event_credentials.decrypt(data).toString())"
const source = fs.readFileSync(rtspPath, 'utf8')
if (!source.includes(broken)) {
  console.error('airtunes peer: node-airtunes2 changed; its event-channel handler is not the one mended here')
  process.exit(1)
}
const rtsp = new Module(rtspPath, module)
rtsp.filename = rtspPath
rtsp.paths = Module._nodeModulePaths(path.dirname(rtspPath))
rtsp._compile(source.replace(broken, mended), rtspPath)
rtsp.loaded = true
require.cache[rtspPath] = rtsp

const AirTunes = require('node-airtunes2')

const [host, port, file, pin] = process.argv.slice(2)
const airtunes = new AirTunes()
// The receiver's TXT record as the sender reads it: status flags 0x4 (transient pairing) or
// 0x204 (a PIN is required).
const txt = ['cn=0,1', 'et=0', pin ? 'sf=0x204' : 'sf=0x4', 'features=0x527FFEE6']
const device = airtunes.add(host, { port: Number(port), volume: 50, airplay2: true, txt })

let started = false
const fail = (why) => {
  console.error('airtunes peer:', why)
  process.exit(1)
}
// The file's own length (44.1 kHz, 4 bytes a frame) and 40 s more.
setTimeout(() => fail('timed out'), 40000 + (fs.statSync(file).size / (44100 * 4)) * 1000).unref()

device.on('status', (status) => {
  console.error('status', status)
  if (status === 'need_password') device.setPasscode(pin)
  if (status === 'ready' && !started) {
    started = true
    fs.createReadStream(file).pipe(airtunes)
  }
  if (status === 'stopped') process.exit(0)
})
device.on('error', (err) => fail('device error ' + err))
airtunes.on('buffer', (status) => {
  console.error('buffer', status)
  // The receiver's latency is not known to the sender: give the last packets time to leave.
  if (status === 'end') setTimeout(() => airtunes.stopAll(() => process.exit(0)), 2000)
})
