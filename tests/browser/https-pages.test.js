// An https:// page in a real browser through the proxy: Chromium trusts the exported authority
// through its own NSS database (as a user would install it with certutil), asks for the page,
// gets the waiting page, and once the page is stored, the page itself.
// Arguments: LETTERWEB_BINARY WORK_DIR CHROMIUM. Screenshots are kept in WORK_DIR/artifacts.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const [letterweb, work, chromiumPath] = process.argv.slice(2);
const { chromium } = require(path.join(work, 'node_modules', 'playwright-core'));

const artifacts = path.join(work, 'artifacts');
fs.mkdirSync(artifacts, { recursive: true });
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'letterweb-https-'));
const cachePath = path.join(home, 'Cache.db');
const pageUrl = 'https://secure.example/report?y=1';

let failures = 0;
function check(condition, what) {
    console.log(`${condition ? 'ok' : 'FAILED'}: ${what}`);
    if (!condition)
        failures++;
}

function sql(statement) {
    return execFileSync('sqlite3', [cachePath, statement], { encoding: 'utf8' }).trim();
}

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

async function main() {
    const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
                  XDG_DATA_HOME: path.join(home, 'data'), QT_QPA_PLATFORM: 'offscreen' };
    execFileSync(letterweb, ['--create-cache', cachePath], { env });
    const caFile = path.join(home, 'ca.pem');
    execFileSync(letterweb, ['--export-ca', caFile], { env });
    // Chromium on Linux trusts what the user's NSS database trusts.
    const nssdb = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(nssdb, { recursive: true });
    execFileSync('certutil', ['-d', `sql:${nssdb}`, '-N', '--empty-password']);
    execFileSync('certutil', ['-d', `sql:${nssdb}`, '-A', '-t', 'C,,', '-n', 'Letterweb', '-i', caFile]);

    const port = await freePort();
    const settings = path.join(env.XDG_CONFIG_HOME, 'MURO', 'Letterweb Proxy');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'Gateway.conf'), `[Server]\nPort=${port}\nCache=${cachePath}\n`);

    const server = spawn(letterweb, ['--headless'], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    let browser;
    try {
        await waitForPort(port, server);
        browser = await chromium.launch({
            executablePath: chromiumPath,
            headless: true,
            env,
            args: [`--proxy-server=http://127.0.0.1:${port}`, '--no-sandbox', '--disable-background-networking',
                   '--disable-component-update', '--no-first-run'],
        });
        const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });

        // First visit: the certificate is accepted, and the waiting page says the request went out.
        let response = await page.goto(pageUrl);
        check(response.status() === 404, `waiting page answers 404 (${response.status()})`);
        const waitingTitle = await page.title();
        check(waitingTitle === 'Request successfully sent.', `waiting page title (${waitingTitle})`);
        const security = (await response.securityDetails()) || {};
        check((security.issuer || '').includes('Letterweb'),
              `the page came over TLS from the local authority (${security.issuer})`);
        check(/^TLS 1\.[23]$/.test(security.protocol || ''), `TLS 1.2 or 1.3 (${security.protocol})`);
        await page.screenshot({ path: path.join(artifacts, 'https-waiting.png') });
        // Queued, then mailed through the embedded Maildir (the send pass marks the row when done).
        let status = '';
        for (let i = 0; i < 200 && (status = sql(`SELECT Status FROM Cache WHERE URL = '${pageUrl}'`)) !== '3'; i++)
            await new Promise((r) => setTimeout(r, 50));
        check(status === '3', `the https:// URL is queued and mailed (${status})`);

        // The robot's reply arrives: the same address now shows the page.
        sql(`UPDATE Cache SET Status = 1, ServiceEnd = '2026-03-02 09:00:00', ContentProvider = 'Agora',
             Content = CAST('<html><head><title>Secure report</title></head><body><h1>Quarterly report</h1></body></html>' AS BLOB)
             WHERE URL = '${pageUrl}'`);
        response = await page.goto(pageUrl);
        check(response.status() === 200, `cached page answers 200 (${response.status()})`);
        check(await page.title() === 'Secure report', 'cached page title');
        check(await page.locator('h1', { hasText: 'Quarterly report' }).count() === 1, 'cached page content');
        await page.screenshot({ path: path.join(artifacts, 'https-cached.png') });
        check(sql("SELECT count(*) FROM Cache WHERE URL LIKE 'http://secure.example%'") === '0',
              'nothing was queued as http://');
    } finally {
        if (browser)
            await browser.close();
        server.kill('SIGTERM');
        await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
        fs.rmSync(home, { recursive: true, force: true });
    }
    console.log(`screenshots in ${artifacts}`);
    process.exit(failures === 0 ? 0 : 1);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
