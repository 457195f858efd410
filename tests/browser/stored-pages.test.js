// Pages that came back by mail, in a real browser through the proxy: robot replies are dropped
// into the inbox, the new-pages page reads them, and each page must show as the robot sent it
// (UTF-8 without a declaration in the page, ISO-8859-1), with its image from the cache and no
// mail spent on the browser's icon requests.
'use strict';
const fs = require('fs');
const path = require('path');
const { BrowserTest, runSpec } = require('./harness');

const test = new BrowserTest('stored');
const check = test.check.bind(test);
const sql = test.sql.bind(test);
const { artifacts, home } = test;
const inbox = path.join(home, 'Inbox');
const fixtures = path.join(__dirname, '..', 'fixtures', 'replies');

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

runSpec(async () => {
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

    await test.run(`[Mail]\nInbox=maildir://${inbox}\nSender=maildir://${path.join(home, 'Outbox')}\n` +
                   '[Routers]\n0="agora;Agora;agora@robots.example;agora-reply@robots.example;1"\n' +
                   '1="w3mail;W3;w3mail@robots.example;w3mail-reply@robots.example;0"\nEnd=1\n', async (browser) => {
        const page = await browser.newPage({ viewport: { width: 800, height: 600 } });

        // The new pages page has the inbox read; a pass that outlasts the page's short wait
        // (the mail session still logging on at start, say) is listed when it is loaded again.
        const mailsLeft = () =>
            fs.readdirSync(path.join(inbox, 'new')).length + fs.readdirSync(path.join(inbox, 'cur')).length;
        let response = await page.goto('http://localserver/new.lwx');
        for (let attempt = 0; attempt < 100 && mailsLeft() > 0; ++attempt) {
            await new Promise((resolve) => setTimeout(resolve, 100));
            response = await page.goto('http://localserver/new.lwx');
        }
        check(response.status() === 200, 'new pages page answers 200');
        check(mailsLeft() === 0, 'every reply was stored and its mail deleted');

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
    });
});
