// A small W3C WebDriver client of our own, enough to drive the program's window through
// WebKitWebDriver: sessions, navigation, script execution, elements, window rectangles.

export class WebDriverError extends Error {
  constructor(status, body) {
    const value = body && body.value ? body.value : {};
    super(`${value.error || `HTTP ${status}`}: ${value.message || JSON.stringify(body)}`);
    this.status = status;
    this.error = value.error;
  }
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverClient {
  constructor(baseUrl) {
    this.baseUrl = baseUrl.replace(/\/$/, "");
  }

  async request(method, path, body) {
    const response = await fetch(this.baseUrl + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let parsed = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      parsed = { value: { error: "invalid response", message: text } };
    }
    if (!response.ok) throw new WebDriverError(response.status, parsed);
    return parsed ? parsed.value : null;
  }

  status() {
    return this.request("GET", "/status");
  }

  async newSession(capabilities) {
    const value = await this.request("POST", "/session", { capabilities });
    return new Session(this, value.sessionId, value.capabilities);
  }
}

export class Session {
  constructor(client, id, capabilities) {
    this.client = client;
    this.id = id;
    this.capabilities = capabilities;
  }

  cmd(method, path, body) {
    return this.client.request(method, `/session/${this.id}${path}`, body);
  }

  setTimeouts(timeouts) {
    return this.cmd("POST", "/timeouts", timeouts);
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  url() {
    return this.cmd("GET", "/url");
  }

  title() {
    return this.cmd("GET", "/title");
  }

  // Runs `script` (a function body; `arguments` holds `args`) in the page and gives its result.
  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  // As execute; the script calls the last argument with its result.
  executeAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args });
  }

  async findElement(css) {
    const value = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT];
  }

  elementText(element) {
    return this.cmd("GET", `/element/${element}/text`);
  }

  click(element) {
    return this.cmd("POST", `/element/${element}/click`, {});
  }

  windowRect() {
    return this.cmd("GET", "/window/rect");
  }

  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }

  screenshot() {
    return this.cmd("GET", "/screenshot");
  }

  async delete() {
    try {
      await this.client.request("DELETE", `/session/${this.id}`);
    } catch {
      // The program may already have ended with its window.
    }
  }
}
