<?php
// The checksums that Nextcloud keeps with a file, for the test server: the
// value of OC-Checksum ("SHA1:<hex>", several separated by blanks) given
// with a PUT of a file, or with the MOVE that assembles a chunked upload, is
// stored as it came; a PUT without one forgets the file's. The value comes
// back as the property {http://owncloud.org/ns}checksums of PROPFIND
// (<oc:checksums><oc:checksum>SHA1:... MD5:...</oc:checksum></oc:checksums>)
// and as the OC-Checksum header of GET and HEAD; a file without one has no
// such property (404 in PROPFIND) and no such header. Nextcloud stores the
// value unchecked, and so does this server.
//
// For the tests: the file SABRE_CHECKSUM_FAULT, when it exists, holds a value
// stored in place of the next one given (a server that keeps a wrong
// checksum); it is removed when it is used.

class VelmorChecksumList extends Sabre\DAV\Property {
    private $value;
    public function __construct($value) { $this->value = $value; }
    public function serialize(Sabre\DAV\Server $server, \DOMElement $prop) {
        $doc = $prop->ownerDocument;
        $prop->appendChild($doc->createElementNS('http://owncloud.org/ns', 'oc:checksum',
                                                 htmlspecialchars($this->value)));
    }
}

class VelmorChecksums {
    private $store, $fault;

    public function __construct($store, $fault) {
        $this->store = rtrim($store, '/');
        $this->fault = $fault;
    }

    private function keyFile($local) { return $this->store . '/' . md5($local); }

    // What to keep for the file at the local path: the value given, or
    // (none given) nothing.
    public function keep($local, $given) {
        $file = $this->keyFile($local);
        if ($given === null || trim($given) === '') {
            @unlink($file);
            return;
        }
        if ($this->fault && is_file($this->fault)) {
            $given = trim(file_get_contents($this->fault));
            unlink($this->fault);
        }
        file_put_contents($file, trim($given));
    }

    public function get($local) {
        $file = $this->keyFile($local);
        return is_file($file) ? file_get_contents($file) : null;
    }

    public function forget($local) { @unlink($this->keyFile($local)); }
}

// The files side: PUT keeps or forgets, PROPFIND and GET give back.
class VelmorFileChecksums extends Sabre\DAV\ServerPlugin {
    const PROP = '{http://owncloud.org/ns}checksums';

    private $server, $sums, $root;

    public function __construct(VelmorChecksums $sums, $root) {
        $this->sums = $sums;
        $this->root = rtrim($root, '/');
    }

    public function getPluginName() { return 'velmor-checksums'; }

    public function initialize(Sabre\DAV\Server $server) {
        $this->server = $server;
        $server->xmlNamespaces['http://owncloud.org/ns'] = 'oc';
        $server->subscribeEvent('beforeMethod', array($this, 'beforeMethod'), 90);
        $server->subscribeEvent('afterWriteContent', array($this, 'afterWrite'));
        $server->subscribeEvent('afterCreateFile', array($this, 'afterWrite'));
        $server->subscribeEvent('beforeGetProperties', array($this, 'beforeGetProperties'));
    }

    private function local($uri) { return $this->root . '/' . trim($uri, '/'); }

    public function beforeMethod($method, $uri) {
        if ($method === 'GET' || $method === 'HEAD') {
            $sum = $this->sums->get($this->local($uri));
            if ($sum !== null) $this->server->httpResponse->setHeader('OC-Checksum', $sum);
        } elseif ($method === 'DELETE') {
            $this->sums->forget($this->local($uri));
        }
        return true;
    }

    public function afterWrite($uri) {
        $this->sums->keep($this->local($uri), $this->server->httpRequest->getHeader('OC-Checksum'));
    }

    public function beforeGetProperties($path, $node, &$requested, &$found) {
        $at = array_search(self::PROP, $requested);
        if ($at === false || !($node instanceof Sabre\DAV\IFile)) return;
        $sum = $this->sums->get($this->local($path));
        if ($sum === null) return;
        unset($requested[$at]);
        $found[200][self::PROP] = new VelmorChecksumList($sum);
    }
}
