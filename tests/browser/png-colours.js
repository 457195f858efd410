// What a screenshot shows, in numbers: prints "WIDTH HEIGHT DISTINCT" (the count of distinct
// colours), then for each colour asked for (RRGGBB) its share of the pixels in per cent, rounded
// down. Reads 8-bit RGB or RGBA PNGs without interlacing (what browsers write).
// Usage: node png-colours.js FILE [RRGGBB...]
'use strict';
const fs = require('fs');
const zlib = require('zlib');

function fail(message) {
    console.error(`png-colours: ${message}`);
    process.exit(2);
}

function readPng(file) {
    const data = fs.readFileSync(file);
    if (data.length < 8 || data.readUInt32BE(0) !== 0x89504e47 || data.readUInt32BE(4) !== 0x0d0a1a0a)
        fail(`${file} is not a PNG`);
    let header = null;
    const compressed = [];
    for (let at = 8; at + 8 <= data.length;) {
        const length = data.readUInt32BE(at);
        const type = data.toString('latin1', at + 4, at + 8);
        const body = data.subarray(at + 8, at + 8 + length);
        if (type === 'IHDR')
            header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colourType: body[9],
                       interlace: body[12] };
        else if (type === 'IDAT')
            compressed.push(body);
        else if (type === 'IEND')
            break;
        at += 12 + length;
    }
    if (!header)
        fail(`${file} has no header`);
    const channels = { 2: 3, 6: 4 }[header.colourType];
    if (header.depth !== 8 || !channels || header.interlace !== 0)
        fail(`${file}: only 8-bit RGB or RGBA without interlacing is read`);
    const raw = zlib.inflateSync(Buffer.concat(compressed));
    const stride = header.width * channels;
    if (raw.length < header.height * (stride + 1))
        fail(`${file} is cut short`);
    // Undo the per-row filters (PNG filter types 0-4: none, sub, up, average, Paeth).
    const pixels = Buffer.alloc(header.height * stride);
    for (let y = 0; y < header.height; y++) {
        const filter = raw[y * (stride + 1)];
        const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        const out = y * stride;
        for (let x = 0; x < stride; x++) {
            const left = x >= channels ? pixels[out + x - channels] : 0;
            const up = y > 0 ? pixels[out - stride + x] : 0;
            const upLeft = y > 0 && x >= channels ? pixels[out - stride + x - channels] : 0;
            let predicted = 0;
            if (filter === 1)
                predicted = left;
            else if (filter === 2)
                predicted = up;
            else if (filter === 3)
                predicted = (left + up) >> 1;
            else if (filter === 4) {
                const p = left + up - upLeft;
                const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - upLeft);
                predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
            } else if (filter !== 0)
                fail(`${file}: unknown row filter ${filter}`);
            pixels[out + x] = (row[x] + predicted) & 0xff;
        }
    }
    return { ...header, channels, pixels };
}

const [file, ...wanted] = process.argv.slice(2);
if (!file)
    fail('usage: node png-colours.js FILE [RRGGBB...]');
const png = readPng(file);
const counts = new Map();
for (let at = 0; at < png.pixels.length; at += png.channels) {
    const rgb = (png.pixels[at] << 16) | (png.pixels[at + 1] << 8) | png.pixels[at + 2];
    counts.set(rgb, (counts.get(rgb) || 0) + 1);
}
const total = png.width * png.height;
const shares = wanted.map((hex) => Math.floor((100 * (counts.get(parseInt(hex, 16)) || 0)) / total));
console.log([png.width, png.height, counts.size, ...shares].join(' '));
