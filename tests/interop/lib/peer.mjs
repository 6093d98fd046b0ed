// The C++ peer programs of this build as the tests drive them: JSON event
// lines come out on stdout, commands go in on stdin, one a line. Also the
// "ok - name" / "not ok - name" steps every test prints.
//
// How tests wait: for the event line (wait) or the state the next check is
// about, never for a fixed time; the peers start, connect and identify each
// other in any order on a loaded machine. The time limits are safety nets
// for a hang, not the mend for a flaky test.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

const binaryDir = process.env.OSTREL_BINARY_DIR ?? '../../build'

// The path of a program of netstack/tools in this build.
export const toolPath = (name) => `${binaryDir}/netstack/${name}`

// Starts `command` with `args` (stderr goes to ours). Each event line is
// handed to the first pending wait() it satisfies, or kept in `events` for a
// later one; wait() takes a kept event out of `events`.
export function startPeer (command, args = [], { waitMs = 30000 } = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const exited = new Promise((resolve) => child.once('exit', resolve))
  child.stdin.on('error', () => {})  // a command to a program that has gone
  const events = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    const e = JSON.parse(line)
    const w = waiters.find((w) => w.pred(e))
    if (w) { waiters.splice(waiters.indexOf(w), 1); w.resolve(e) } else events.push(e)
  })
  const send = (cmd) => child.stdin.write(cmd + '\n')
  return {
    child,
    events,
    exited,
    send,
    // The first event `pred` accepts; fails after `ms` naming `what`.
    wait (pred, what, ms = waitMs) {
      const found = events.find(pred)
      if (found) { events.splice(events.indexOf(found), 1); return Promise.resolve(found) }
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms)
        waiters.push({ pred, resolve: (e) => { clearTimeout(t); resolve(e) } })
      })
    },
    // Sends "quit" and waits for the exit; kills the program if it has not
    // gone after `ms`.
    async stop (ms = 3000) {
      send('quit')
      let timer
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve(true), ms) })
      if (await Promise.race([exited.then(() => false), late])) child.kill()
      clearTimeout(timer)
      await exited
    }
  }
}

// Starts a program of netstack/tools (see toolPath).
export const startTool = (name, args = [], options = {}) => startPeer(toolPath(name), args, options)

const sleep = (ms) => new Promise(resolve => setTimeout(resolve, ms))

// Polls `pred` (it may be async) until it holds; fails after `ms` naming `what`.
export async function until (pred, what, ms = 30000) {
  const end = Date.now() + ms
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

let failures = 0

// Runs one check: prints "ok - name", or "not ok - name" with the error.
// Answers whether it failed.
export async function step (name, fn) {
  try {
    await fn()
    console.log(`ok - ${name}`)
    return false
  } catch (e) {
    failures++
    console.log(`not ok - ${name}: ${e.stack}`)
    return true
  }
}

// Whether any step of this process failed.
export const anyFailed = () => failures > 0
