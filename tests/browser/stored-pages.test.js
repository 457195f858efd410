// Pages that came back by mail, in a real browser through the proxy: robot replies are dropped
// into the inbox, the new-pages page reads them, and each page must show as the robot sent it
// (UTF-8 without a declaration in the page, ISO-8859-1), with its image from the cache and no
// mail spent on the browser's icon requests.
// Arguments: LETTERWEB_BINARY WORK_DIR CHROMIUM. Screenshots are kept in WORK_DIR/artifacts.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const [letterweb, work, chromiumPath] = process.argv.slice(2);
const { chromium } = require(path.join(work, 'node_modules', 'playwright-core'));
const fixtures = path.join(__dirname, '..', 'fixtures', 'replies');

const artifacts = path.join(work, 'artifacts');
fs.mkdirSync(artifacts, { recursive: true });
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'letterweb-stored-'));
const cachePath = path.join(home, 'Cache.db');
const inbox = path.join(home, 'Inbox');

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

function makeMaildir(folder) {
    for (const sub of ['tmp', 'new', 'cur'])
        fs.mkdirSync(path.join(folder, sub), { recursive: true });
}

// As a delivery agent drops a mail into a Maildir.
function deliver(file, n) {
    const name = `${1700000000 + n}.M${n}P${process.pid}.browser`;
    fs.copyFileSync(path.join(fixtures, file), path.join(inbox, 'tmp', name));
    fs.renameSync(path.join(inbox, 'tmp', name), path.join(inbox, 'new', name));
}

async function main() {
    const env = { ...process.env, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
                  QT_QPA_PLATFORM: 'offscreen' };
    execFileSync(letterweb, ['--create-cache', cachePath], { env });
    const pages = {
        utf8: 'http://utf8.example/',
        latin1: 'http://latin1.example/',
        withImage: 'http://related.example/page.html',
    };
    // The three pages were requested and mailed earlier; their replies are in the inbox.
    for (const url of Object.values(pages))
        sql(`INSERT INTO Cache (Request, URL, Status, ServiceStart, Responses, ContentProvider) VALUES
             ('2026-03-01 10:00:00', '${url}', 3, '2026-03-01 10:00:00', 0, 'Robot')`);
    makeMaildir(inbox);
    makeMaildir(path.join(home, 'Outbox'));
    ['agora-utf8-8bit.eml', 'agora-latin1-qp.eml', 'w3mail-related.eml'].forEach(deliver);

    const port = await freePort();
    const settings = path.join(env.XDG_CONFIG_HOME, 'MURO', 'Letterweb Proxy');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'Gateway.conf'),
                     `[Server]\nPort=${port}\nCache=${cachePath}\n` +
                     `[Mail]\nInbox=maildir://${inbox}\nSender=maildir://${path.join(home, 'Outbox')}\n` +
                     '[Routers]\n0="agora;Agora;agora@robots.example;agora-reply@robots.example;1"\n' +
                     '1="w3mail;W3;w3mail@robots.example;w3mail-reply@robots.example;0"\nEnd=1\n');

    const server = spawn(letterweb, ['--headless'], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    let browser;
    try {
        await waitForPort(port, server);
        browser = await chromium.launch({
            executablePath: chromiumPath,
            headless: true,
            args: [`--proxy-server=http://127.0.0.1:${port}`, '--proxy-bypass-list=<-loopback>', '--no-sandbox',
                   '--disable-background-networking', '--disable-component-update', '--no-first-run'],
        });
        const page = await browser.newPage({ viewport: { width: 800, height: 600 } });

        // The new pages page reads the inbox first.
        const response = await page.goto('http://localserver/new.lwx');
        check(response.status() === 200, 'new pages page answers 200');
        check(fs.readdirSync(path.join(inbox, 'new')).length + fs.readdirSync(path.join(inbox, 'cur')).length === 0,
              'every reply was stored and its mail deleted');

        // A UTF-8 page that declares nothing itself, and a Latin-1 one: the text as written.
        let reply = await page.goto(pages.utf8);
        check(reply.status() === 200, 'UTF-8 page answers 200');
        check(reply.headers()['content-type'] === 'text/html; charset=utf-8',
              `UTF-8 page type: ${reply.headers()['content-type']}`);
        let text = (await page.innerText('body')).trim();
        check(text === 'Héllo wörld', `UTF-8 page text: ${text}`);
        await page.screenshot({ path: path.join(artifacts, 'utf8-page.png') });

        reply = await page.goto(pages.latin1);
        check(reply.headers()['content-type'] === 'text/html; charset=iso-8859-1',
              `Latin-1 page type: ${reply.headers()['content-type']}`);
        text = (await page.innerText('body')).trim();
        check(text === 'Café crème', `Latin-1 page text: ${text}`);
        await page.screenshot({ path: path.join(artifacts, 'latin1-page.png') });

        // The page with an image: the image came in the same mail and is served from the cache.
        const images = [];
        page.on('response', (r) => { if (r.url().endsWith('.png')) images.push(r); });
        const rowsBefore = sql('SELECT count(*) FROM Cache');
        await page.goto(pages.withImage);
        await page.waitForFunction(() => document.images.length === 1 && document.images[0].complete);
        const width = await page.evaluate(() => document.images[0].naturalWidth);
        check(width === 1, `the image is shown (width ${width})`);
        check(images.length === 1 && images[0].status() === 200 &&
              images[0].headers()['content-type'] === 'image/png', 'the image is served from the cache as PNG');
        check(sql("SELECT Responses FROM Cache WHERE URL = 'http://related.example/pixel.png'") === '1',
              'the image row counts the hit');
        check(sql('SELECT count(*) FROM Cache') === rowsBefore, 'no request was queued for the image');
        await page.screenshot({ path: path.join(artifacts, 'image-page.png') });

        // The browser's icon requests cost no mail.
        check(sql("SELECT count(*) FROM Cache WHERE URL LIKE '%favicon%'") === '0', 'no row for an icon');
        const mailed = sql("SELECT group_concat(URL, ' ') FROM Cache WHERE Status IN (2, 3)");
        check(fs.readdirSync(path.join(home, 'Outbox', 'new')).length === 0, `no request mail was sent (${mailed})`);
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
