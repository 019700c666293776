// SPDX-License-Identifier: MIT
// npm oscquery's OSCQueryDiscovery, as an OSCQuery app on the LAN runs it:
// prints one JSON line for each service it has found and read, then ends.
// Usage: node oscquery-client.js MODULE_DIR SECONDS
const path = require("node:path");
const { OSCQueryDiscovery } = require(path.join(process.argv[2], "oscquery"));

const discovery = new OSCQueryDiscovery();
discovery.on("up", (service) => {
    const hostInfo = service.hostInfo || {};
    console.log(JSON.stringify({
        name: null, // the library keeps no instance name
        address: service.address,
        port: service.port,
        hostInfoName: hostInfo.name ?? null,
        oscPort: hostInfo.oscPort ?? null,
        avatar: service.resolvePath("/avatar") !== null,
    }));
});
// A service it finds but cannot read is only an event named by the error.
discovery.on("error", () => {});
discovery.start();
setTimeout(() => {
    discovery.stop();
    process.exit(0);
}, Number(process.argv[3]) * 1000);
