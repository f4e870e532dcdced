<?php
// A WebDAV server built from Debian's php-sabre-dav, the library Nextcloud
// serves its files with: one user's folder at /remote.php/dav/files/<user>/
// behind basic authentication, and beside it the user's chunked uploads at
// /remote.php/dav/uploads/<user>/ (sabre_chunking.php). Its refusals carry
// Sabre's XML error bodies (<d:error> with <s:exception> and <s:message>), as
// a Nextcloud server's do. Run by support/sabre.py with `php -S`; settings
// come from the environment.
require_once 'Sabre/autoload.php';
require_once __DIR__ . '/sabre_chunking.php';
require_once __DIR__ . '/sabre_checksums.php';

class VelmorUsers extends Sabre\DAV\Auth\Backend\AbstractBasic {
    protected function validateUserPass($username, $password) {
        return $username === getenv('SABRE_USER') && $password === getenv('SABRE_PASSWORD');
    }
}

// Nextcloud gives every file a strong ETag that changes with its content
// (a download continues with it in If-Range); Sabre's plain file system
// nodes give none.
class VelmorFile extends Sabre\DAV\FS\File {
    public function getETag() {
        clearstatcache(true, $this->path);
        $s = stat($this->path);
        return '"' . sha1($s['ino'] . '-' . $s['size'] . '-' . $s['mtime']) . '"';
    }

    // Nextcloud names a file's type after its extension: a page is text/html
    // (the rest goes as application/octet-stream).
    public function getContentType() {
        return preg_match('/\.html?$/i', $this->path) ? 'text/html; charset=UTF-8' : null;
    }
}

class VelmorDirectory extends Sabre\DAV\FS\Directory {
    public function getChild($name) {
        $path = $this->path . '/' . $name;
        if (!file_exists($path))
            throw new Sabre\DAV\Exception\NotFound('File with name ' . $path . ' could not be located');
        return is_dir($path) ? new VelmorDirectory($path) : new VelmorFile($path);
    }
}

$user = getenv('SABRE_USER');
$filesBase = '/remote.php/dav/files/' . $user . '/';
$uploadsBase = '/remote.php/dav/uploads/';
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$checksums = new VelmorChecksums(getenv('SABRE_CHECKSUMS'), getenv('SABRE_CHECKSUM_FAULT'));

if (getenv('SABRE_UPLOADS') && is_string($path) && strpos($path, $uploadsBase) === 0) {
    $server = new Sabre\DAV\Server(new Sabre\DAV\FS\Directory(getenv('SABRE_UPLOADS')));
    $server->setBaseUri($uploadsBase . $user . '/');
    $server->addPlugin(new Sabre\DAV\Auth\Plugin(new VelmorUsers(), 'velmor'));
    $server->addPlugin(new VelmorChunking(getenv('SABRE_ROOT'), $filesBase,
                                          getenv('SABRE_UPLOADS'), getenv('SABRE_UPLOADS_META'),
                                          getenv('SABRE_CHUNK_LOG'), getenv('SABRE_CHUNK_DELAY'),
                                          getenv('SABRE_MOVE_FAULT'), $checksums));
} else {
    $server = new Sabre\DAV\Server(new VelmorDirectory(getenv('SABRE_ROOT')));
    $server->setBaseUri($filesBase);
    $server->addPlugin(new Sabre\DAV\Auth\Plugin(new VelmorUsers(), 'velmor'));
    $server->addPlugin(new VelmorFileChecksums($checksums, getenv('SABRE_ROOT')));
}
$server->exec();
