const app = document.getElementById("app");
const heading = document.createElement("h1");
heading.textContent = "Kelvanore";
const status = document.createElement("p");
status.id = "status";
status.textContent = "Starting…";
app.append(heading, status);

const bridge = window.__KELVANORE__;
if (!bridge) {
  status.textContent = "The back end is not reachable from this page.";
} else {
  Promise.all([bridge.invoke("plugin:app|version"), bridge.invoke("settings_get")]).then(
    ([version, settings]) => {
      status.textContent = `Version ${version} · collections in ${settings.collectionsRoot}`;
      document.body.dataset.ready = "true";
    },
    (error) => {
      status.textContent = typeof error === "string" ? error : `${error.message}`;
      document.body.dataset.ready = "error";
    });
}
