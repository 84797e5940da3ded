uniform vec2 image_size;
uniform vec2 frag_origin;
uniform vec2 tex_size;
uniform sampler2D tex_last;
uniform sampler2D tex_accum;
uniform sampler2D tex_bloom;
uniform float weight;
uniform float gamma;
uniform float expo;
uniform float vig;
uniform float aces;
uniform float bloom;
varying vec2 st;
vec3 ACESFilm(vec3 x){
  const float a=2.51;const float b=0.03;const float c=2.43;const float d=0.59;const float e=0.14;
  return clamp((x*(a*x+b))/(x*(c*x+d)+e),0.0,1.0);
}
vec3 post(vec3 color){
  color*=expo;
  if(vig>0.0){
    vec2 tc=((gl_FragCoord.xy+frag_origin)*2.0-image_size)/min(image_size.x,image_size.y);
    float r=dot(tc,tc)*vig+1.0;
    color/=r*r;
  }
  if(aces>0.0)color=ACESFilm(color*aces);
  return color;
}
void main(){
  vec2 uv=gl_FragCoord.xy/tex_size;
  vec4 src=vec4(0.0);
  if(weight<1.0)src=texture2D(tex_last,uv);
  vec4 dst=vec4(0.0);
  if(weight>0.0){
    dst=texture2D(tex_accum,uv);
    if(bloom>0.0){
      vec4 c=texture2D(tex_bloom,uv);
      dst.rgb=mix(dst.rgb,c.rgb+dst.rgb*max(1.0-c.a,0.0),bloom);
    }
  }
  dst.xyz=pow(post(dst.xyz),vec3(gamma));
  dst=clamp(dst,0.0,1.0);
  gl_FragColor=mix(src,dst,weight);
}
