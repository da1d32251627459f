// Streams raw 16-bit little-endian stereo PCM from a file to an AirPlay 1 receiver with
// node-airtunes2, then stops the device once the sender's buffer has drained.
//   node play_raw.js HOST PORT FILE
'use strict'
const fs = require('fs')
const AirTunes = require('node-airtunes2')

const [host, port, file] = process.argv.slice(2)
const airtunes = new AirTunes()
const device = airtunes.add(host, { port: Number(port), volume: 50, txt: ['cn=0,1', 'et=0', 'sf=0x4'] })

let started = false
const fail = (why) => {
  console.error('airtunes peer:', why)
  process.exit(1)
}
setTimeout(() => fail('timed out'), 30000).unref()

device.on('status', (status) => {
  console.error('status', status)
  if (status === 'ready' && !started) {
    started = true
    const input = fs.createReadStream(file)
    input.pipe(airtunes)
  }
  if (status === 'stopped') process.exit(0)
})
device.on('error', (err) => fail('device error ' + err))
airtunes.on('buffer', (status) => {
  console.error('buffer', status)
  // The receiver's latency is not known to the sender: give the last packets time to leave.
  if (status === 'end') setTimeout(() => airtunes.stopAll(() => process.exit(0)), 2000)
})
