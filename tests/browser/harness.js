// What every browser test shares: a Letterweb of its own (settings, data and cache in a fresh
// folder, its own port), Debian's Chromium started headless with that Letterweb as its proxy,
// and the checks counted for the exit status.
// A spec's arguments: LETTERWEB_BINARY WORK_DIR CHROMIUM. Screenshots go to WORK_DIR/artifacts.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

async function waitForPort(port, child) {
    for (let i = 0; i < 100; i++) {
        if (child.exitCode !== null)
            throw new Error(`letterweb exited with ${child.exitCode}`);
        const open = await new Promise((resolve) => {
            const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
            socket.on('error', () => resolve(false));
        });
        if (open)
            return;
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('letterweb does not listen');
}

class BrowserTest {
    constructor(name) {
        [this.letterweb, this.work, this.chromiumPath] = process.argv.slice(2);
        this.artifacts = path.join(this.work, 'artifacts');
        fs.mkdirSync(this.artifacts, { recursive: true });
        this.home = fs.mkdtempSync(path.join(os.tmpdir(), `letterweb-${name}-`));
        this.cachePath = path.join(this.home, 'Cache.db');
        // HOME too: Chromium reads the user's certificate database below it.
        this.env = { ...process.env, HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, 'config'),
                     XDG_DATA_HOME: path.join(this.home, 'data'), QT_QPA_PLATFORM: 'offscreen' };
        this.failures = 0;
        this.command('--create-cache', this.cachePath);
    }

    check(condition, what) {
        console.log(`${condition ? 'ok' : 'FAILED'}: ${what}`);
        if (!condition)
            this.failures++;
    }

    sql(statement) {
        return execFileSync('sqlite3', [this.cachePath, statement], { encoding: 'utf8' }).trim();
    }

    // A command-line form of the program, on this test's settings and data.
    command(...args) {
        return execFileSync(this.letterweb, args, { env: this.env });
    }

    // Writes the settings (the port and the cache, then `moreSettings`), starts Letterweb
    // headless and Chromium with it as the proxy, runs `body(browser)`, tears both down and ends
    // the process with the checks' verdict.
    async run(moreSettings, body) {
        const { chromium } = require(path.join(this.work, 'node_modules', 'playwright-core'));
        const port = await freePort();
        const settings = path.join(this.env.XDG_CONFIG_HOME, 'MURO', 'Letterweb Proxy');
        fs.mkdirSync(settings, { recursive: true });
        fs.writeFileSync(path.join(settings, 'Gateway.conf'),
                         `[Server]\nPort=${port}\nCache=${this.cachePath}\n${moreSettings}`);

        const server = spawn(this.letterweb, ['--headless'], { env: this.env, stdio: ['ignore', 'inherit', 'inherit'] });
        let browser;
        try {
            await waitForPort(port, server);
            browser = await chromium.launch({
                executablePath: this.chromiumPath,
                headless: true,
                env: this.env,
                // Loopback addresses go through the proxy too; no requests of the browser's own.
                args: [`--proxy-server=http://127.0.0.1:${port}`, '--proxy-bypass-list=<-loopback>', '--no-sandbox',
                       '--disable-background-networking', '--disable-component-update', '--no-first-run'],
            });
            await body(browser);
        } finally {
            if (browser)
                await browser.close();
            server.kill('SIGTERM');
            await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
            fs.rmSync(this.home, { recursive: true, force: true });
        }
        console.log(`screenshots in ${this.artifacts}`);
        process.exit(this.failures === 0 ? 0 : 1);
    }
}

// Runs a spec's main; an exception fails the test with its account.
function runSpec(main) {
    main().catch((error) => {
        console.error(error);
        process.exit(1);
    });
}

module.exports = { BrowserTest, runSpec };
