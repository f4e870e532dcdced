<?php
// Nextcloud's chunked upload (version 2) for the test server, written from
// the protocol as Nextcloud's developer manual describes it, and as strict as
// that description:
//
//   MKCOL /remote.php/dav/uploads/<user>/<id>         with Destination
//   PUT   /remote.php/dav/uploads/<user>/<id>/<n>     n in 1..10000
//   MOVE  /remote.php/dav/uploads/<user>/<id>/.file   assembles by number
//   PROPFIND, DELETE of the upload folder
//
// MKCOL, PUT and MOVE must carry a Destination inside the user's files root;
// PUT and MOVE the same one that MKCOL gave, and OC-Total-Length. A MOVE is
// refused unless every chunk but the last is 5 MiB to 5 GiB and the chunks
// add up to OC-Total-Length. The file is assembled beside the destination and
// renamed over it, so an earlier copy stays until the new one is whole.
// Chunks cannot be read back. The OC-Checksum given with the MOVE is kept
// with the assembled file (sabre_checksums.php).
//
// For the tests: every chunk PUT, MOVE and DELETE is appended to the log file
// (SABRE_CHUNK_LOG) with its start and end times, and a chunk PUT also when
// it begins to store (BEGIN), and a chunk PUT first waits
// as many milliseconds as the file SABRE_CHUNK_DELAY holds, when it exists.
// The file SABRE_MOVE_FAULT, when it exists, makes the next MOVE answer with
// the status it holds, "after" assembling the file (as a proxy's 504 while a
// slow server went on and finished) or "before" it (nothing changes), as in
// "504 after"; the file is removed when it is used.

use Sabre\DAV\Exception;

class VelmorChunking extends Sabre\DAV\ServerPlugin {
    const MIN_CHUNK = 5 * 1024 * 1024;
    const MAX_CHUNK = 5 * 1024 * 1024 * 1024;
    const MAX_CHUNKS = 10000;

    private $server, $filesRoot, $filesBase, $uploadsRoot, $metaRoot, $log, $delayFile, $moveFault,
            $checksums;

    public function __construct($filesRoot, $filesBase, $uploadsRoot, $metaRoot, $log, $delayFile,
                                $moveFault, $checksums) {
        $this->checksums = $checksums;
        $this->filesRoot = rtrim($filesRoot, '/');
        $this->filesBase = $filesBase;          // "/remote.php/dav/files/<user>/"
        $this->uploadsRoot = rtrim($uploadsRoot, '/');
        $this->metaRoot = rtrim($metaRoot, '/');
        $this->log = $log;
        $this->delayFile = $delayFile;
        $this->moveFault = $moveFault;
    }

    // The status and the moment ("before" or "after" assembling) of a MOVE
    // fault asked for, once; null when none is.
    private function takeMoveFault() {
        if (!$this->moveFault || !is_file($this->moveFault)) return null;
        $fault = explode(' ', trim(file_get_contents($this->moveFault)));
        unlink($this->moveFault);
        return array((int)$fault[0], $fault[1]);
    }

    private function answerFault($status) {
        $this->server->httpResponse->sendStatus($status);
        $this->server->httpResponse->setHeader('Content-Type', 'text/html');
        $this->server->httpResponse->setBody("<html><body><h1>$status Gateway Time-out</h1></body></html>");
        return false;
    }

    public function getPluginName() { return 'velmor-chunking'; }

    public function initialize(Sabre\DAV\Server $server) {
        $this->server = $server;
        // After authentication (priority 10), before Sabre's own handling.
        $server->subscribeEvent('beforeMethod', array($this, 'beforeMethod'), 50);
    }

    private function header($name) {
        return $this->server->httpRequest->getHeader($name);
    }

    private function note($line) {
        if ($this->log) file_put_contents($this->log, $line . "\n", FILE_APPEND | LOCK_EX);
    }

    private function metaFile($id) { return $this->metaRoot . '/' . $id . '.json'; }

    // The local path of a Destination inside the user's files root, or a
    // refusal: a missing header, another root, dot segments.
    private function destination() {
        $dest = $this->header('Destination');
        if ($dest === null || $dest === '')
            throw new Exception\BadRequest('Destination header is missing');
        $path = strpos($dest, '://') !== false ? parse_url($dest, PHP_URL_PATH) : $dest;
        if (!is_string($path) || strpos($path, $this->filesBase) !== 0)
            throw new Exception\Forbidden('Destination is outside the user\'s files');
        $pieces = explode('/', substr($path, strlen($this->filesBase)));
        foreach ($pieces as $i => $p) {
            $p = rawurldecode($p);
            if ($p === '' || $p === '.' || $p === '..' || strpos($p, "\0") !== false)
                throw new Exception\Forbidden('Destination is not a file path inside the user\'s files');
            $pieces[$i] = $p;
        }
        return array($dest, $this->filesRoot . '/' . implode('/', $pieces));
    }

    private function totalLength() {
        $total = $this->header('OC-Total-Length');
        if ($total === null || !preg_match('/^[0-9]{1,19}$/', $total))
            throw new Exception\BadRequest('OC-Total-Length header is missing or not a number');
        return (int)$total;
    }

    // The upload's record, after checking that this request names the same
    // destination as the MKCOL that made it.
    private function sameUpload($id) {
        $file = $this->metaFile($id);
        if (!is_dir($this->uploadsRoot . '/' . $id) || !is_file($file))
            throw new Exception\NotFound('No upload folder ' . $id);
        $meta = json_decode(file_get_contents($file), true);
        list($dest, $local) = $this->destination();
        if ($dest !== $meta['destination'])
            throw new Exception\BadRequest('Destination differs from the one the upload was made for');
        return array($meta, $local);
    }

    public function beforeMethod($method, $uri) {
        $parts = $uri === '' ? array() : explode('/', $uri);
        if (count($parts) === 0) {
            if ($method === 'PROPFIND' || $method === 'OPTIONS') return true;
            throw new Exception\Forbidden('Only upload folders live here');
        }
        $id = $parts[0];
        if (!preg_match('/^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$/', $id))
            throw new Exception\BadRequest('Bad upload folder name');
        if (count($parts) === 1) return $this->folderMethod($method, $id);
        if (count($parts) === 2) return $this->chunkMethod($method, $id, $parts[1]);
        throw new Exception\Forbidden('Upload folders hold chunks only');
    }

    private function folderMethod($method, $id) {
        switch ($method) {
        case 'MKCOL':
            list($dest) = $this->destination();
            if (is_dir($this->uploadsRoot . '/' . $id))
                return true;  // Sabre answers 405: it exists
            file_put_contents($this->metaFile($id), json_encode(array('destination' => $dest)));
            return true;
        case 'PROPFIND':
        case 'OPTIONS':
            return true;
        case 'DELETE':
            $this->note("DELETE $id");
            @unlink($this->metaFile($id));
            return true;
        }
        throw new Exception\MethodNotAllowed($method . ' is not allowed on an upload folder');
    }

    private function chunkMethod($method, $id, $name) {
        if ($method === 'PUT') return $this->putChunk($id, $name);
        if ($method === 'MOVE' && $name === '.file') return $this->assemble($id);
        if ($method === 'PROPFIND') return true;
        if ($method === 'GET' || $method === 'HEAD')
            throw new Exception\Forbidden('Chunks cannot be downloaded');
        throw new Exception\MethodNotAllowed($method . ' is not allowed on a chunk');
    }

    private function putChunk($id, $name) {
        $start = microtime(true);
        if (!preg_match('/^[1-9][0-9]{0,4}$/', $name) || (int)$name > self::MAX_CHUNKS)
            throw new Exception\BadRequest('Chunk numbers are 1 to 10000, not ' . $name);
        $this->sameUpload($id);
        $this->totalLength();
        $this->note("BEGIN $id $name");
        if ($this->delayFile && is_file($this->delayFile))
            usleep(1000 * (int)file_get_contents($this->delayFile));
        $folder = $this->uploadsRoot . '/' . $id;
        $part = $folder . '/.part-' . $name . '-' . bin2hex(random_bytes(6));
        $out = fopen($part, 'wb');
        $size = stream_copy_to_stream($this->server->httpRequest->getBody(), $out);
        fclose($out);
        if ($size > self::MAX_CHUNK) {
            unlink($part);
            throw new Exception\BadRequest('A chunk is at most 5 GiB');
        }
        rename($part, $folder . '/' . $name);
        $this->note(sprintf('PUT %s %s %d %.6f %.6f', $id, $name, $size, $start, microtime(true)));
        $this->server->httpResponse->sendStatus(201);
        $this->server->httpResponse->setHeader('Content-Length', '0');
        return false;
    }

    private function assemble($id) {
        list($meta, $local) = $this->sameUpload($id);
        $fault = $this->takeMoveFault();
        if ($fault && $fault[1] === 'before') {
            $this->note("MOVE-FAULT $id before");
            return $this->answerFault($fault[0]);
        }
        $total = $this->totalLength();
        $folder = $this->uploadsRoot . '/' . $id;
        $chunks = array();
        foreach (scandir($folder) as $entry) {
            if (preg_match('/^[1-9][0-9]*$/', $entry)) $chunks[(int)$entry] = filesize($folder . '/' . $entry);
        }
        ksort($chunks);
        $numbers = array_keys($chunks);
        $sum = 0;
        foreach ($numbers as $i => $n) {
            $last = $i === count($numbers) - 1;
            if (!$last && ($chunks[$n] < self::MIN_CHUNK || $chunks[$n] > self::MAX_CHUNK))
                throw new Exception\BadRequest("Chunk $n has " . $chunks[$n] . ' bytes: every chunk but the last must be 5 MiB to 5 GiB');
            $sum += $chunks[$n];
        }
        if ($sum !== $total)
            throw new Exception\BadRequest("The chunks hold $sum bytes, OC-Total-Length says $total");
        $parent = dirname($local);
        if (!is_dir($parent))
            throw new Exception\Conflict('The destination\'s folder does not exist');
        if (is_dir($local))
            throw new Exception\Conflict('The destination is a folder');
        $existed = file_exists($local);
        if ($existed && strtoupper((string)$this->header('Overwrite')) === 'F')
            throw new Exception\PreconditionFailed('The destination exists', 'Overwrite');

        $tmp = $parent . '/.assembling-' . bin2hex(random_bytes(6));
        $out = fopen($tmp, 'wb');
        foreach ($numbers as $n) {
            $in = fopen($folder . '/' . $n, 'rb');
            stream_copy_to_stream($in, $out);
            fclose($in);
        }
        fclose($out);
        rename($tmp, $local);
        $this->checksums->keep($local, $this->header('OC-Checksum'));
        foreach (scandir($folder) as $entry) {
            if ($entry !== '.' && $entry !== '..') unlink($folder . '/' . $entry);
        }
        rmdir($folder);
        @unlink($this->metaFile($id));
        $this->note("MOVE $id $total");
        if ($fault) return $this->answerFault($fault[0]);
        $this->server->httpResponse->sendStatus($existed ? 204 : 201);
        $this->server->httpResponse->setHeader('Content-Length', '0');
        return false;
    }
}
