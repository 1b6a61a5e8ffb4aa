// Starts the Koishi fixture bot as a child process and follows its reports.
import { spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'

const script = fileURLToPath(new URL('./koishi-bot.cjs', import.meta.url))
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const live = new Set()

// Whatever happens to the test run, no bot outlives it.
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL')
})

export class BotProcess {
  /** Spawns the bot on 127.0.0.1:`port` and waits until its server listens. */
  static async start({ port, selfId, timeoutMs = 30000 }) {
    const bot = new BotProcess(port, selfId)
    await bot.waitFor((r) => r.what === 'ready', { timeoutMs, what: 'the bot to listen' })
    return bot
  }

  constructor(port, selfId) {
    this.port = port
    this.reports = []
    this.output = ''
    this.child = spawn(process.execPath, [script], {
      env: { ...process.env, BOT_PORT: String(port), BOT_SELF_ID: selfId },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    live.add(this.child)
    this.exited = new Promise((r) => this.child.on('exit', (code, signal) => {
      live.delete(this.child)
      r({ code, signal })
    }))
    let pending = ''
    this.child.stdout.on('data', (d) => {
      pending += d
      let nl
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl)
        pending = pending.slice(nl + 1)
        if (line.startsWith('@@bot ')) this.reports.push(JSON.parse(line.slice(6)))
        else this.output += `${line}\n`
      }
    })
    this.child.stderr.on('data', (d) => (this.output += d))
  }

  /** The first report (from index `from` on) that `match` accepts. */
  async waitFor(match, { from = 0, timeoutMs = 15000, what = 'a bot report' } = {}) {
    const end = Date.now() + timeoutMs
    for (;;) {
      const found = this.reports.slice(from).find(match)
      if (found) return found
      if (this.child.exitCode !== null || this.child.signalCode !== null) throw new Error(`the bot exited while waiting for ${what}:\n${this.output}`)
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}; reports: ${JSON.stringify(this.reports)}\n${this.output}`)
      await sleep(50)
    }
  }

  /** Kills the process outright: its sockets drop without a close frame. */
  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL')
    await this.exited
  }
}
